/*
 * Moves log lines from many producers through a bounded queue to one writer thread, which collects
 * them in a buffer in front of the file. The queue and the closed flag share one mutex, while the
 * drop counter is atomic and can be read without it. Refused lines, lines left behind by a writer
 * that gives up and counted lines lost in a failed write all end up in that counter.
 */
#include "shell/detail/diagnostics_channel.hpp"

#include "core/fs/open_file.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/writer.hpp"

#include <algorithm>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kavro::shell {

std::string format_event_line(WallTime time, std::string_view name, const json::Value& details) {
  const std::int64_t millis = std::max<std::int64_t>(unix_millis(time), 0);
  std::string line = std::to_string(millis);
  line += " [";
  line += name;
  line += "] ";
  line += json::write_compact_sorted(details);
  return line;
}

std::string health_line(WallTime time, std::uint64_t dropped) {
  json::Value details = json::Value::object();
  details["dropped_diagnostic_logs"] = dropped;
  return format_event_line(time, kHealthEventName, details);
}

DiagnosticsChannel::~DiagnosticsChannel() {
  {
    // The flag changes under the mutex so that the writer cannot miss the wake-up between testing
    // its condition and going to sleep. The join must come before the members go, since the writer
    // still uses them.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  if (writer_.joinable())
    writer_.join();
}

void DiagnosticsChannel::start(std::function<void(DiagnosticsChannel&)> writer) {
  try {
    writer_ = std::thread([this, writer = std::move(writer)] { writer(*this); });
  } catch (const std::system_error&) {
    // Without a writer thread the log cannot be written; producers must still never wait.
    writer_ended();
  }
}

DiagnosticsChannel::Offer DiagnosticsChannel::offer(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      dropped_.fetch_add(1);
      return Offer::Closed;
    }
    if (lines_.size() >= kDiagnosticsQueueCapacity) {
      dropped_.fetch_add(1);
      return Offer::Full;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return Offer::Queued;
}

DiagnosticsChannel::Take
DiagnosticsChannel::take_until(std::chrono::steady_clock::time_point deadline, std::string& line) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
  // Waiting lines are handed out before the closed flag is looked at, so closing the queue still
  // lets the writer drain it.
  if (!lines_.empty()) {
    line = std::move(lines_.front());
    lines_.pop_front();
    return Take::Line;
  }
  return closed_ ? Take::Closed : Take::Timeout;
}

void DiagnosticsChannel::writer_ended() {
  // Closing, counting and clearing happen under one lock, so no line can slip in between and
  // vanish uncounted.
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped_.fetch_add(lines_.size());
  lines_.clear();
}

BufferedLogFile::~BufferedLogFile() {
  ::close(fd_);
}

std::optional<int> BufferedLogFile::open_append(const std::filesystem::path& folder,
                                                const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::nullopt;
  const std::filesystem::path path = folder / file;
  fs::UniqueFd log = fs::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!log)
    return std::nullopt;
  return log.release();
}

bool BufferedLogFile::write_line(std::string_view line, bool counted) {
  // The newline counts too: with 8000 bytes buffered, a line of 300 needs 8301 and forces a flush
  // first. If that flush fails, it counts the older lines and this one is counted here.
  const std::size_t size = line.size() + 1;
  if (buffer_.size() + size > kDiagnosticsBufferBytes && !flush()) {
    if (counted)
      channel_.count_lost(1);
    return false;
  }
  buffer_ += line;
  buffer_ += '\n';
  if (counted)
    ++buffered_lines_;
  // A line as large as the buffer goes through at once.
  if (buffer_.size() >= kDiagnosticsBufferBytes)
    return flush();
  return true;
}

bool BufferedLogFile::flush() {
  if (buffer_.empty())
    return true;
  const bool written = fs::write_all(fd_, buffer_).has_value();
  if (!written)
    channel_.count_lost(buffered_lines_);
  // The buffer is emptied even after a failed write, so the next flush neither repeats these lines
  // nor counts them twice.
  buffer_.clear();
  buffered_lines_ = 0;
  return written;
}

} // namespace kavro::shell
