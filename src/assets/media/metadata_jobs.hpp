#pragma once

// The background metadata task of every asset: ffprobe reads its playing time, picture size and
// codec, FFmpeg makes a PNG thumbnail of videos and pictures, and the outcome is stored in the
// record's `status` (the task's error texts are shown to nobody). At most two tasks work at once;
// a pending task can be told to stop, and a stopped or failed one stores "METADATA_CANCELLED" or
// "UNREADABLE" alone, keeping every other stored value.

#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "core/async/job_table.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kMetadataQueueUnavailable = "缩略图队列不可用";
inline constexpr std::string_view kUndecodableMedia = "素材无法解码，请检查文件完整性";
inline constexpr std::string_view kMetadataCancelled = "已取消";
inline constexpr std::string_view kThumbnailFolderNotWritable = "缓存目录不可写";
inline constexpr std::string_view kFirstFrameNotDecoded =
    "媒体首帧未能解码，请检查格式与文件完整性";
inline constexpr std::string_view kOldThumbnailNotReplaced = "旧缓存不可更新";
inline constexpr std::string_view kThumbnailNotSaved = "缓存保存失败";
inline constexpr std::string_view kThumbnailFolder = "thumbnails";

// The metadata tasks of one library: `MetadataJobMap` is the library's table of running tasks
// (the asset id, exactly as scheduled, to the stop of its task), and `MetadataJobPermits` are
// these tasks' own. The settings, the connection and the table outlive this.
class MetadataJobs {
public:
  MetadataJobs(const AssetLibrarySettings& settings, AssetDbConnection& database,
               async::JobTable& jobs)
      : settings_(settings), database_(database), jobs_(jobs) {}

  // Starts the id's task in the background unless one is pending; an id that is not a UUID does
  // nothing. Any thread.
  void schedule(std::string_view id);
  // Requests the pending task's stop, which ends its work at once; the entry stays until its
  // task ends.
  void cancel(std::string_view id);

  // Entries in the table: tasks scheduled and not yet ended.
  [[nodiscard]] std::size_t pending();
  async::Semaphore& permits() { return permits_; }

private:
  boost::asio::awaitable<void> run_job(async::JobGuard job);

  const AssetLibrarySettings& settings_;
  AssetDbConnection& database_;
  async::JobTable& jobs_;
  async::Semaphore permits_{2};
};

// The background task of one id (`run_asset_metadata_job`): the work, which waits for one of
// `permits`, races the stop; a failed or stopped work stores the status alone.
boost::asio::awaitable<void> run_asset_metadata_job(const AssetLibrarySettings& settings,
                                                    AssetDbConnection& database,
                                                    async::Semaphore& permits, std::string id,
                                                    async::StopToken stop);

} // namespace kavro::assets
