#pragma once

// The FFmpeg runs of a local render and the rules of the render registry (in the environment's
// job tables) through which a render is cancelled. The registry's slot holds the id of the
// admitted render from its admission to its end, and the one FFmpeg process it runs at the
// moment.

#include "ai/studio/job_tables.hpp"
#include "core/process/command.hpp"
#include "core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kFfmpegCannotStart = "无法启动本地 FFmpeg";
inline constexpr std::string_view kRenderRegistryUnavailable = "渲染任务状态不可用";
inline constexpr std::string_view kRenderCancelled = "渲染进程已取消";
inline constexpr std::string_view kFfmpegStatusUnreadable = "读取 FFmpeg 状态失败";
inline constexpr std::string_view kFfmpegFailed =
    "FFmpeg 合成失败；检查素材格式与当前渲染器编解码能力";

// How long the runner waits on the process before it looks at the slot again. The end of the
// process wakes it at once; a cancel also kills the process, so this only bounds a missed wake.
inline constexpr std::chrono::milliseconds kRenderLookInterval{200};

// Holds the render registry's slot for one admitted render: a cancel with its id is answered
// true from now until the guard goes, also between two FFmpeg runs.
class RenderAdmission {
public:
  // "渲染任务状态不可用" when the registry is unusable.
  static Result<RenderAdmission> admit(RenderRegistry& registry, std::string job_id);

  RenderAdmission(RenderAdmission&& other) noexcept;
  RenderAdmission& operator=(RenderAdmission&&) = delete;
  RenderAdmission(const RenderAdmission&) = delete;
  RenderAdmission& operator=(const RenderAdmission&) = delete;
  ~RenderAdmission();

private:
  RenderAdmission(RenderRegistry& registry, std::string job_id)
      : registry_(&registry), job_id_(std::move(job_id)) {}

  RenderRegistry* registry_;
  std::string job_id_;
};

// Runs the prepared command to its end (its output and error output discarded, at below-normal
// priority, in a process group of its own) with its process in the slot. A render that was
// cancelled starts nothing; one cancelled while FFmpeg runs ends with "渲染进程已取消" as soon as
// the killed process has ended. Blocks: for a worker of the blocking pool.
Status run_ffmpeg_job(RenderRegistry& registry, std::string_view job_id, process::Command command);

// True when the slot belongs to the render with exactly this id: the render is marked cancelled
// and its running FFmpeg (if any) is killed. False for any other id and for an unusable registry.
bool cancel_render_job(RenderRegistry& registry, std::string_view job_id);

} // namespace kavro::ai
