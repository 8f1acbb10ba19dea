#pragma once

// Putting media on disk: one response body streamed into an open part file under the 20 GiB
// cap while the job's stop is watched, the free-space check of the receiving folder, and the
// signature test of a file's first bytes.

#include "core/async/stop.hpp"
#include "core/async/time.hpp"
#include "core/fs/piece_writer.hpp"
#include "core/result.hpp"
#include "download/net/media_response.hpp"
#include "download/state/download_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace kavro::download {

// The largest byte count; sums of counts saturate at it.
inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kDownloadSizeCap = 21'474'836'480;
inline constexpr std::uint64_t kFreeSpaceMargin = 16'777'216;

inline constexpr std::string_view kTaskStopped = "任务已停止";
inline constexpr std::string_view kConnectionBroken = "下载连接中断，可尝试继续或重试";
inline constexpr std::string_view kOverSizeCap = "下载超过20GB安全上限";
inline constexpr std::string_view kDiskNotWritable = "磁盘空间不足或保存位置不可写";
inline constexpr std::string_view kIncompleteBody = "下载内容不完整，临时文件已保留";
inline constexpr std::string_view kSaveLocationInvalid = "保存位置无效";
inline constexpr std::string_view kSaveLocationUnwritable = "保存位置不可写";
inline constexpr std::string_view kFreeSpaceUnknown = "无法检查保存位置可用空间";
inline constexpr std::string_view kNotEnoughSpace = "磁盘空间不足，请选择其他位置";

struct StreamSettings {
  // A progress record needs more than this since the last one.
  std::chrono::milliseconds progress_interval{500};
  const async::TimeSource* time = &async::steady_time();
  // The writer of each body: a thread of its own, never a runtime thread, writes the pieces.
  fs::PieceWriterOptions writing;
};

// The saves of one segment or fragment list, shared by its bodies: a body's final record is left
// out while the list's last save is younger than the progress interval (1000 short segments must
// not mean 1000 flushed saves); the list records its end itself.
struct ListProgress {
  std::optional<async::Clock::time_point> last_saved;
};

struct PartFileStream {
  // The size the part file must reach (start offset plus body length), when the server said.
  std::optional<std::uint64_t> total;
  // Open for writing and positioned: appending on resume, truncated on a fresh start. Neither
  // closed nor truncated here; what was written stays.
  int fd = -1;
  // Pause and cancel of the job: ends the stream at once, whatever it waits for.
  async::StopToken stop;
  // Empty: no progress is recorded.
  std::string job_id;
  std::uint64_t start_offset = 0;
  // Set for the bodies of a list; none: every body records its end.
  ListProgress* list = nullptr;
  // The writer of `fd` that a list shares among its bodies, which the list finishes after its
  // last one; none: the body has one of its own, finished before the call returns.
  fs::PieceWriter* writer = nullptr;
};

// The bytes this call wrote, or one bare sentence. Each piece goes to the body's writer as it
// arrives and the next is read while it is written, so a kill loses at most the pieces in flight;
// with a writer of its own, every way out, the abort of the job's task included, waits until what
// was handed over is written (or a write failed, which answers first) and the writer's descriptor
// is closed. The job's `bytes`, `speed` and `total` are recorded at most
// every half second and once at the end.
boost::asio::awaitable<Result<std::uint64_t>>
stream_body_to_part_file(PartFileStream target, MediaResponse response, DownloadStateStore& store,
                         StreamSettings settings = {});

// The average speed of one call: written bytes over max(elapsed, 1 ms), saturating.
std::uint64_t stream_speed(std::uint64_t written, std::chrono::nanoseconds elapsed);

// The job's `bytes` (start + written), `speed` and `total`, handed to the state file's writer
// without waiting for the disk: `last` holds the write of the stream's previous record, whose
// failure is answered here (one record late), and then this record's write. A missing job is no
// error.
Status record_progress(DownloadStateStore& store, std::optional<fs::PendingWrite>& last,
                       std::string_view job_id, std::uint64_t start, std::uint64_t written,
                       std::uint64_t speed, std::optional<std::uint64_t> total);
// The job's `bytes`; ends once they are on disk.
boost::asio::awaitable<Status> record_final_bytes(DownloadStateStore& store,
                                                  std::string_view job_id, std::uint64_t start,
                                                  std::uint64_t written);

// Flushes the open part file to the disk (`flush_failed` when that fails) and checks that it
// holds exactly `length` bytes, as opened: a file that holds anything else (another writer's
// pieces, a length changed behind the stream) is never placed, kIncompleteBody. Blocks.
Status sync_part_file(int fd, std::uint64_t length, std::string_view flush_failed);

// The folder of `path` must offer `needed` bytes plus the 16 MiB margin to this user.
Status check_free_space(const std::filesystem::path& path, std::uint64_t needed);
// The verdict of that check for a folder reporting `available` bytes (none: the query failed).
Status free_space_verdict(std::optional<std::uint64_t> available, std::uint64_t needed);

// An EBML header (Matroska, WebM) or an ISO base media / QuickTime box in the first bytes.
bool is_supported_video_signature(std::span<const std::uint8_t> bytes);
bool is_supported_video_signature(std::string_view bytes);

} // namespace kavro::download
