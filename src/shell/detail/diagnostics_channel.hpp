#pragma once

// What the two diagnostics logs share: a bounded queue that never makes a producer wait, a drop
// counter, one writer thread per log, a write buffer that reaches the file about once a second,
// and the event line format "<ms since 1970> [NAME] <details>".

#include "core/clock.hpp"
#include "core/json/value.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kavro::shell {

inline constexpr std::size_t kDiagnosticsQueueCapacity = 8192;
inline constexpr std::size_t kDiagnosticsBufferBytes = 8192;
inline constexpr std::string_view kHealthEventName = "DIAGNOSTIC_HEALTH";

// "<ms> [NAME] <details as compact JSON, keys in byte order at every depth>". The time is whole
// milliseconds since 1970 (0 for a clock that reads earlier).
std::string format_event_line(WallTime time, std::string_view name, const json::Value& details);

// The health line carrying a log's drop counter.
std::string health_line(WallTime time, std::uint64_t dropped);

struct DiagnosticsWriterOptions {
  // The health period, and how long the host writer waits for a line before it writes one.
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Time stamps of health lines, and the host writer's "time since the last flush".
  const Clock* clock = &system_clock();
  // Run by the writer at the top of every pass, before it waits for work: tests pause the
  // writer or follow its progress here. Empty in the program.
  std::function<void()> at_each_pass;
};

// A bounded channel of lines with its one writer thread and the log's drop counter. Producers
// offer without waiting: a full queue refuses the line. A line that is refused, or lost because
// the writer could not write it or has ended, raises the counter, so the health lines tell how
// many lines the log misses.
class DiagnosticsChannel {
public:
  enum class Offer { Queued, Full, Closed };
  enum class Take { Line, Timeout, Closed };

  DiagnosticsChannel() = default;
  DiagnosticsChannel(const DiagnosticsChannel&) = delete;
  DiagnosticsChannel& operator=(const DiagnosticsChannel&) = delete;
  // Closes the queue and waits until the writer has written what was queued.
  ~DiagnosticsChannel();

  // Starts `writer` on a thread of its own; when the thread cannot be started, the channel is
  // closed at once and every line is dropped.
  void start(std::function<void(DiagnosticsChannel&)> writer);

  Offer offer(std::string line);
  std::uint64_t dropped() const { return dropped_.load(); }

  // Writer side. Waits for a line until `deadline`; Closed once the queue is closed and empty.
  Take take_until(std::chrono::steady_clock::time_point deadline, std::string& line);
  void count_lost(std::uint64_t lines) { dropped_.fetch_add(lines); }
  // The writer gives up: the queue refuses every later line, the waiting ones count as lost.
  void writer_ended();

private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;
};

// An append-only log file behind a write buffer of 8192 bytes. A failed write of the file loses
// the buffered lines, and they are counted on the channel.
class BufferedLogFile {
public:
  BufferedLogFile(int fd, DiagnosticsChannel& channel) : fd_(fd), channel_(channel) {}
  BufferedLogFile(const BufferedLogFile&) = delete;
  BufferedLogFile& operator=(const BufferedLogFile&) = delete;
  ~BufferedLogFile();

  // Creates `folder` with its parents, then opens `folder / file` for appending (created when
  // missing); nothing when either fails.
  static std::optional<int> open_append(const std::filesystem::path& folder,
                                        const std::filesystem::path& file);

  // Appends `line` and "\n"; false when writing through to the file failed. A health line is
  // not counted when it is lost.
  bool write_line(std::string_view line, bool counted = true);
  bool flush();

private:
  int fd_;
  DiagnosticsChannel& channel_;
  std::string buffer_;
  std::uint64_t buffered_lines_ = 0;
};

} // namespace kavro::shell
