#include "download/media/part_file.hpp"

#include "core/async/runtime.hpp"
#include "core/async/select.hpp"
#include "core/fs/piece_writer.hpp"

#include <cmath>
#include <limits>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kavro::download {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMaxU64 - a ? kMaxU64 : a + b;
}

} // namespace

std::uint64_t stream_speed(std::uint64_t written, std::chrono::nanoseconds elapsed) {
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const double speed = static_cast<double>(written) / seconds;
  if (std::isnan(speed) || speed <= 0)
    return 0;
  if (speed >= 18446744073709551616.0)
    return kMaxU64;
  return static_cast<std::uint64_t>(speed);
}

Status record_progress(DownloadStateStore& store, std::optional<fs::PendingWrite>& last,
                       std::string_view job_id, std::uint64_t start, std::uint64_t written,
                       std::uint64_t speed, std::optional<std::uint64_t> total) {
  if (const auto outcome = last ? last->outcome() : std::nullopt; outcome && !*outcome)
    return *outcome;
  auto changed = store.with_write([&](DownloadState& state) {
    return change_stored_job(state, job_id, [&](Job& job) {
      job.bytes = saturating_add(start, written);
      job.speed = speed;
      job.total = total;
    });
  });
  if (changed.write)
    last = std::move(changed.write);
  return changed.result;
}

boost::asio::awaitable<Status> record_final_bytes(DownloadStateStore& store,
                                                  std::string_view job_id, std::uint64_t start,
                                                  std::uint64_t written) {
  co_return co_await change_stored_job(
      store, job_id, [&](Job& job) { job.bytes = saturating_add(start, written); });
}

namespace {

// Reads the body and hands each piece to `file`, recording progress on the way: nothing or the
// sentence of the step that ended the body early. Nothing here waits for the disk but a full
// pipeline.
boost::asio::awaitable<Status> pass_body_pieces(const PartFileStream& target, MediaBody& body,
                                                fs::PieceWriter& file, DownloadStateStore& store,
                                                const StreamSettings& settings,
                                                std::uint64_t& handed) {
  const async::TimeSource& time = *settings.time;
  const auto started = time.now();
  auto last = started;
  if (target.list != nullptr && target.list->last_saved)
    last = *target.list->last_saved;
  // Handed back to the body at every read: the body and the writer keep reusing their storage.
  std::string piece;
  std::optional<fs::PendingWrite> progress_write;
  while (true) {
    if (target.stop.stop_requested())
      co_return fail(kTaskStopped);
    auto next = co_await async::select(body.read(piece), target.stop);
    if (next.index() == 1)
      co_return fail(kTaskStopped);
    const Result<bool>& more = std::get<0>(next);
    if (!more)
      co_return fail(kConnectionBroken);
    if (!*more)
      co_return Status();
    if (target.stop.stop_requested())
      co_return fail(kTaskStopped);
    const std::uint64_t reached =
        saturating_add(saturating_add(target.start_offset, handed), piece.size());
    if (reached > kDownloadSizeCap)
      co_return fail(kOverSizeCap);
    handed += piece.size();
    if (!co_await file.write(piece))
      co_return fail(kDiskNotWritable);
    const auto now = time.now();
    if (now - last > settings.progress_interval) {
      const std::uint64_t speed = stream_speed(handed, now - started);
      if (!target.job_id.empty()) {
        const Status recorded = co_await async::run_blocking([&] {
          return record_progress(store, progress_write, target.job_id, target.start_offset, handed,
                                 speed, target.total);
        });
        if (!recorded)
          co_return fail(recorded.error());
      }
      last = now;
      if (target.list != nullptr)
        target.list->last_saved = now;
    }
  }
}

} // namespace

boost::asio::awaitable<Result<std::uint64_t>> stream_body_to_part_file(PartFileStream target,
                                                                       MediaResponse response,
                                                                       DownloadStateStore& store,
                                                                       StreamSettings settings) {
  std::uint64_t written = 0;
  Status ended;
  if (target.writer != nullptr) {
    // A list's writer is finished by the list, after its last body.
    ended =
        co_await pass_body_pieces(target, *response.body, *target.writer, store, settings, written);
  } else {
    // The caller closes, syncs or reopens the file next, and a resume reads its length: every
    // way out, a stop's abort included, waits for the pieces handed over. A write that failed
    // came before whatever ended the body.
    auto streamed =
        co_await fs::stream_pieces(target.fd, settings.writing, [&](fs::PieceWriter& file) {
          return pass_body_pieces(target, *response.body, file, store, settings, written);
        });
    if (!streamed.writes)
      co_return fail(kDiskNotWritable);
    ended = std::move(streamed.stream);
  }
  if (!ended)
    co_return fail(ended.error());
  if (target.stop.stop_requested())
    co_return fail(kTaskStopped);
  if (target.total && saturating_add(target.start_offset, written) != *target.total)
    co_return fail(kIncompleteBody);
  const auto finished = settings.time->now();
  const bool save_left_out = target.list != nullptr && target.list->last_saved &&
                             finished - *target.list->last_saved <= settings.progress_interval;
  if (!target.job_id.empty() && !save_left_out) {
    const Status recorded =
        co_await record_final_bytes(store, target.job_id, target.start_offset, written);
    if (!recorded)
      co_return fail(recorded.error());
    if (target.list != nullptr)
      target.list->last_saved = finished;
  }
  co_return written;
}

Status sync_part_file(int fd, std::uint64_t length, std::string_view flush_failed) {
  if (::fsync(fd) != 0)
    return fail(flush_failed);
  if (!fs::holds_exactly(fd, length))
    return fail(kIncompleteBody);
  return {};
}

Status free_space_verdict(std::optional<std::uint64_t> available, std::uint64_t needed) {
  if (!available)
    return fail(kFreeSpaceUnknown);
  if (*available < saturating_add(needed, kFreeSpaceMargin))
    return fail(kNotEnoughSpace);
  return {};
}

Status check_free_space(const std::filesystem::path& path, std::uint64_t needed) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    return fail(kSaveLocationInvalid);
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0)
    return free_space_verdict(std::nullopt, needed);
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t block_size = info.f_frsize;
  const std::uint64_t available =
      block_size != 0 && blocks > kMaxU64 / block_size ? kMaxU64 : blocks * block_size;
  return free_space_verdict(available, needed);
}

bool is_supported_video_signature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4)
    return false;
  if (bytes[0] == 0x1A && bytes[1] == 0x45 && bytes[2] == 0xDF && bytes[3] == 0xA3)
    return true;
  if (bytes.size() < 8)
    return false;
  const std::string_view box(reinterpret_cast<const char*>(bytes.data()) + 4, 4);
  return box == "ftyp" || box == "moov" || box == "mdat" || box == "wide";
}

bool is_supported_video_signature(std::string_view bytes) {
  return is_supported_video_signature(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace kavro::download
