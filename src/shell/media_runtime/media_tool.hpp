#pragma once

// Running the local media tools (ffprobe, FFmpeg) as child processes: a time limit, both output
// streams read to their end with a hard cap, and the tool's whole process group killed whenever
// the run lets go of it, so a tool that hangs, floods its output or starts helpers of its own
// leaves nothing behind.

#include "core/process/process.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::shell {

inline constexpr std::size_t kMediaToolOutputLimit = 8 * 1024 * 1024;

inline constexpr std::string_view kMediaToolNotStarted = "本地媒体工具启动失败";
inline constexpr std::string_view kMediaOutputTooLarge = "媒体信息超过安全上限";
inline constexpr std::string_view kMediaOutputBroken = "媒体工具响应中断";
inline constexpr std::string_view kMediaProcessFailed = "媒体进程异常";
inline constexpr std::string_view kMediaToolTimedOut = "媒体处理超时";
inline constexpr std::string_view kWorkerProcessEnded = "本地工作进程已结束";

struct MediaToolOutput {
  std::string standard_output;
  std::string standard_error;
  process::ExitStatus status;
};

// Runs the caller's command with standard input from /dev/null and both outputs piped, for at
// most `limit` (a limit too large to add to the clock means none). A non-zero exit is no error
// here; the caller judges it. Each stream may hold at most 8 MiB; no partial output is returned.
boost::asio::awaitable<Result<MediaToolOutput>> run_media_tool(process::Command command,
                                                               std::chrono::milliseconds limit);

// A media tool run that its caller supervises itself (the AI render's FFmpeg passes, the download's
// merge): nothing reads or writes its standard streams, so all three are /dev/null, it runs below
// normal priority, and dropping its handle kills its whole group. Program and arguments stay the
// caller's.
process::Command supervised_media_run(process::Command command);

// The kill-on-close guard of a worker process that a caller spawned itself (the publish center's
// adb push): closing or dropping it kills the child's whole process group. It refers to the
// child, which must outlive it.
class WorkerProcessGuard {
public:
  explicit WorkerProcessGuard(const process::Child& child) : child_(&child) {}
  WorkerProcessGuard(WorkerProcessGuard&& other) noexcept
      : child_(std::exchange(other.child_, nullptr)) {}
  WorkerProcessGuard& operator=(WorkerProcessGuard&&) = delete;
  WorkerProcessGuard(const WorkerProcessGuard&) = delete;
  ~WorkerProcessGuard() { close(); }

  // Ends every process still in the child's group.
  void close() {
    if (child_ != nullptr)
      (void)std::exchange(child_, nullptr)->kill();
  }

private:
  const process::Child* child_;
};

// The guard of a freshly spawned child, or "本地工作进程已结束" when the handle holds no process.
Result<WorkerProcessGuard> contain_worker_process(const process::Child& child);

} // namespace kavro::shell
