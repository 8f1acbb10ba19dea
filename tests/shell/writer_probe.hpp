#pragma once

// Holds a diagnostics writer at the top of its passes, or lets a test wait until the writer has
// come round a number of times, and reads what has reached a log file and its health lines.

#include "shell/detail/diagnostics_channel.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kavro::shell::testing {

class WriterProbe {
public:
  explicit WriterProbe(bool paused = false) : paused_(paused) {}

  // The hook for DiagnosticsWriterOptions::at_each_pass.
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++passes_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !paused_; });
    };
  }

  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }

  // True once the writer has started `count` passes (false after the hang limit).
  bool wait_for_passes(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kavro::testing::kHang, [&] { return passes_ >= count; });
  }

  int passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_;
  int passes_ = 0;
};

// Writer options with a short interval of the test's choice and an optional pass hook.
inline DiagnosticsWriterOptions writer_options(std::chrono::nanoseconds interval,
                                               std::function<void()> at_each_pass = {}) {
  DiagnosticsWriterOptions options;
  options.interval = interval;
  options.at_each_pass = std::move(at_each_pass);
  return options;
}

// The file's lines (without their "\n").
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  const std::string text = kavro::testing::read_file(file);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

using kavro::testing::eventually;

inline const std::regex
    kHealthLine(R"(^\d+ \[DIAGNOSTIC_HEALTH\] \{"dropped_diagnostic_logs":(\d+)\}$)");

inline bool is_health(const std::string& line) {
  return std::regex_match(line, kHealthLine);
}

inline std::vector<std::string> without_health(const std::vector<std::string>& lines) {
  std::vector<std::string> rest;
  for (const auto& line : lines) {
    if (!is_health(line))
      rest.push_back(line);
  }
  return rest;
}

// The drop counts that the file's health lines carry, in order.
inline std::vector<std::uint64_t> health_counts(const std::vector<std::string>& lines) {
  std::vector<std::uint64_t> counts;
  std::smatch match;
  for (const auto& line : lines) {
    if (std::regex_match(line, match, kHealthLine))
      counts.push_back(std::stoull(match[1]));
  }
  return counts;
}

} // namespace kavro::shell::testing
