#pragma once

// The shared diagnostics log, `logs/shared-diagnostics.log` under the runtime root: lines of the
// web front end (and of core modules that use the same entry point), appended by one writer that
// adds a health line about once a second. Appending never waits.

#include "core/result.hpp"
#include "shell/detail/diagnostics_channel.hpp"
#include "shell/runtime_root.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kavro::shell {

inline constexpr std::string_view kInvalidDiagnosticLine = "诊断日志内容无效";
inline constexpr std::string_view kDiagnosticQueueFull = "诊断日志队列已满，本条已丢弃";
inline constexpr std::string_view kDiagnosticWriterStopped = "诊断日志后台任务已停止";
inline constexpr std::size_t kMaxDiagnosticLineBytes = 65536;

// A line is 1 to 65536 bytes without "\n" or "\r"; other control characters are accepted.
[[nodiscard]] Status check_diagnostic_line(std::string_view line);

// One shared log with its writer, started at construction. The program has one, created by the
// first accepted `append_shared_diagnostic`; tests make their own.
class SharedDiagnosticsLog {
public:
  explicit SharedDiagnosticsLog(std::filesystem::path runtime_root,
                                DiagnosticsWriterOptions options = {});

  // Checks the line and queues it without waiting.
  [[nodiscard]] Status append(std::string_view line);
  std::uint64_t dropped() const { return channel_.dropped(); }

private:
  void run_writer(DiagnosticsChannel& channel) const;

  std::filesystem::path runtime_root_;
  DiagnosticsWriterOptions options_;
  DiagnosticsChannel channel_; // last: its writer is stopped before the rest goes
};

// The entry point of the front-end command `append_shared_diagnostic`: the line is checked,
// the runtime root must be set, and the process's log is created on the first accepted call.
[[nodiscard]] Status
append_shared_diagnostic(std::string_view line,
                         const RuntimeRootSlot& root_slot = runtime_root_slot());

} // namespace kavro::shell
