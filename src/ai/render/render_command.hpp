#pragma once

// Rendering a project: the checks that need the project and the local media runtime, the
// storyboard renderer on the blocking pool under the job id the front end chose (so
// `cancel_render_job` stops it), and the finished `renders/final.mp4` recorded in the stored
// project under its save lock and handed to the asset library. The save lock is never held
// while the render runs, so scenes saved meanwhile survive.

#include "ai/records/ai_project.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"
#include "shell/commands/job_registration.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kRenderArgumentsInvalid = "渲染任务参数无效";
inline constexpr std::string_view kScenesNotReady = "每个镜头都需要先准备图片或视频素材";
inline constexpr std::string_view kNoLocalRenderer = "本机没有可用的本地视频渲染器";
inline constexpr std::string_view kRenderTaskBroke = "本地合成任务异常退出";
inline constexpr std::string_view kFinalVideoFile = "renders/final.mp4";

// Whether every scene has its visual and no stale visual or narration (and there is a scene).
bool scenes_ready_to_render(const AiProject& project);

// The project as saved with its new `finalVideoPath`, or the first failure's text.
// `registration` is told once the render holds the slot where a cancel finds it, or has been
// refused.
boost::asio::awaitable<Result<AiProject>> render_project(std::string job_id, std::string project_id,
                                                         const AiServiceEnvironment& environment,
                                                         shell::JobRegistration registration);

} // namespace kavro::ai
