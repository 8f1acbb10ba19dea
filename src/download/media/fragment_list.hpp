#pragma once

// Lists of media bodies fetched strictly one after another into one part file: the fragments
// of a resolved format (each a URL with an optional byte range, every ranged answer checked
// against the range asked for) and the segments of a finished HLS playlist. Nothing resumes:
// the part file is rewritten from its start on every run.

#include "core/result.hpp"
#include "download/extract/formats.hpp"
#include "download/media/part_file.hpp"
#include "download/net/media_request.hpp"
#include "download/state/download_state.hpp"
#include "download/state/selection.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kFragmentListInvalid = "DOWNLOAD_FAILED: 分片清单无效";
inline constexpr std::string_view kFragmentRangeMismatch = "DOWNLOAD_FAILED: 服务器分片范围不一致";
inline constexpr std::string_view kFragmentIncomplete = "DOWNLOAD_FAILED: 分片不完整";
inline constexpr std::string_view kDownloadSizeInvalid = "下载大小无效";
inline constexpr std::string_view kDiskFlushFailed = "磁盘写入失败";

struct ListSettings {
  // The store the job's progress is kept in.
  DownloadStateStore* store = nullptr;
  NetworkSettings network;
  StreamSettings stream;
};

// The `bytes` of the job, 0 when it is gone; reads only (it blocks on the state lock).
Result<std::uint64_t> read_job_bytes(DownloadStateStore& store, std::string_view job_id);

// The length a ranged fragment must have: "bytes=first-last" with last not below first and
// the length within 64 bits; any other form gives none.
std::optional<std::uint64_t> fragment_range_length(std::string_view range);
// A ranged answer continues the asked range: 206 and a content range of exactly that span.
bool fragment_answer_matches(std::string_view range, int status,
                             std::optional<std::string_view> content_range);

// The fragments into `part`, the job's progress counting on from its recorded bytes.
boost::asio::awaitable<Status> download_segments(std::vector<Fragment> fragments,
                                                 std::filesystem::path part, std::string job_id,
                                                 async::StopToken stop,
                                                 const ListSettings& settings);

// The segments of a playlist into `part`, the job's progress counting from 0; no free-space
// check (segments are short) and no length check.
boost::asio::awaitable<Status> download_playlist_segments(std::vector<std::string> urls,
                                                          std::filesystem::path part,
                                                          std::string job_id, async::StopToken stop,
                                                          const ListSettings& settings);

} // namespace kavro::download
