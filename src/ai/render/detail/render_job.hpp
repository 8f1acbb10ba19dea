#pragma once

// Local render jobs: at most one at a time, only with a runnable FFmpeg whose licence allows
// distribution, cancelled by the id the front end chose for it.

#include "ai/render/detail/storyboard_render.hpp"
#include "core/result.hpp"
#include "shell/commands/job_registration.hpp"
#include "shell/media_runtime/media_runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kRenderAlreadyRunning = "已有一个本地视频合成任务正在运行";
inline constexpr std::string_view kVideoEngineUnavailable = "本地视频引擎不可用";
inline constexpr std::string_view kFfmpegLicenseRefused =
    "发行版拒绝使用未确认 LGPL 的 FFmpeg；请先完成商业分发许可审核";
inline constexpr std::string_view kInvalidRenderJobId = "无效的渲染任务 ID";

// The final video path of the request once the render has succeeded, or the message of the first
// failure. `runtime` decides how the executable is inspected (the packaged manifest by default).
// Blocks for the whole render: for a worker of the blocking pool.
// One render at a time per registry; its FFmpeg runs are cancelled through the registry's slot.
// `registration` is told as soon as the render holds the slot, or has been refused.
Result<std::filesystem::path> start_render_job(RenderRegistry& registry,
                                               const std::optional<std::filesystem::path>& ffmpeg,
                                               std::string_view job_id,
                                               const RenderRequest& request,
                                               const shell::MediaRuntimeOptions& runtime = {},
                                               const shell::JobRegistration& registration = {});

} // namespace kavro::ai
