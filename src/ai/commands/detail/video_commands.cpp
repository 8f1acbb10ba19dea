/*
 * Registers two commands on top of the video job code. One fills a VideoJobArguments, awaits
 * run_video_job and answers the asset revision as compact JSON. The other proves a connection by a
 * real submission: it resolves the provider, checks its video capability, builds the adapter,
 * submits a short clip and cancels it with the ticket it received. Both work with the environment
 * and transport given at registration.
 */
#include "ai/commands/detail/video_commands.hpp"

#include "ai/studio/provider_resolution.hpp"
#include "ai/video/scene_video_job.hpp"
#include "ai/video/video_submit.hpp"
#include "ai/video/video_task_status.hpp"

#include <algorithm>
#include <utility>

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

using shell::arg;
using shell::JsonText;
using SharedEnvironment = std::shared_ptr<const AiServiceEnvironment>;

constexpr std::string_view kTestVideoPrompt =
    "A simple blue sphere on a plain background, slow movement";
constexpr std::string_view kTestVideoRatio = "16:9";

// Picks the clip length of the test by protocol: 8 for gemini and google-veo, 4 for openai-video
// and 5 for any other name, so generic-video asks for 5 seconds.
std::uint32_t test_video_seconds(std::string_view protocol) {
  if (protocol == "gemini" || protocol == "google-veo")
    return 8;
  if (protocol == "openai-video")
    return 4;
  return 5;
}

asio::awaitable<Result<JsonText>> generate_video(shell::AppHandle& app,
                                                 shell::JobRegistration registration,
                                                 VideoJobArguments arguments,
                                                 const VideoJobContext& context) {
  auto revision =
      co_await run_video_job(app, std::move(arguments), context, std::move(registration));
  if (!revision)
    co_return std::unexpected(std::move(revision.error()));
  JsonText json;
  write_asset_revision_compact(*revision, json.text);
  co_return json;
}

// Each step returns its error at once, so no task is submitted unless the capability and adapter
// checks have passed. The environment and transport are references and must outlive the coroutine.
asio::awaitable<Result<std::string>> test_video_provider(std::string provider_id,
                                                         const AiServiceEnvironment& environment,
                                                         const TransportSettings& transport) {
  auto provider = co_await resolve_enabled_provider_on_pool(provider_id, environment);
  if (!provider)
    co_return std::unexpected(std::move(provider.error()));
  const ProviderProfile& profile = provider->profile;
  if (std::ranges::find(profile.capabilities, "video") == profile.capabilities.end())
    co_return fail(kVideoServiceNotSelected);
  auto backend = video_adapter_for_provider(profile, provider->api_key);
  if (!backend)
    co_return std::unexpected(std::move(backend.error()));
  const VideoCallContext calls = video_calls_of(environment, transport);
  auto ticket = co_await submit_video_task(*backend, kTestVideoPrompt, kTestVideoRatio,
                                           test_video_seconds(profile.protocol), calls);
  if (!ticket)
    co_return std::unexpected(std::move(ticket.error()));
  // Follows at once because the submission is real and may cost money; the closing text warns that
  // a task already running may still be billed.
  auto cancelled = co_await cancel_video_task(*backend, *ticket, transport);
  if (!cancelled)
    co_return std::unexpected(std::move(cancelled.error()));
  co_return "真实视频提交成功，供应商任务 " + ticket->provider_job_id + "；取消结果 " +
      std::string(cancel_outcome_name(*cancelled)) +
      "。运行中的任务可能继续计费，完整素材请在镜头中验证。";
}

} // namespace

Status register_video_commands(shell::CommandRegistry& registry, SharedEnvironment environment,
                               TransportSettings transport) {
  // One context serves every call of the video command; it holds its own copy of the environment
  // and the default wait timing.
  auto context = std::make_shared<const VideoJobContext>(
      VideoJobContext{*environment, transport, VideoWaitTiming{}});
  registry.add(
      "ai_generate_video",
      [environment, context](shell::AppHandle& app, shell::JobRegistration registration,
                             std::string job_id, std::string project_id, std::string scene_id,
                             std::string provider_id, std::string prompt,
                             bool resume) -> asio::awaitable<Result<JsonText>> {
        // The handler is itself a coroutine and reaches its captures through the closure, so the
        // closure has to live until the call ends.
        co_return co_await generate_video(
            app, std::move(registration),
            VideoJobArguments{std::move(job_id), std::move(project_id), std::move(scene_id),
                              std::move(provider_id), std::move(prompt), resume},
            *context);
      },
      arg<std::string>("jobId"), arg<std::string>("projectId"), arg<std::string>("sceneId"),
      arg<std::string>("providerId"), arg<std::string>("prompt"), arg<bool>("resume"));
  registry.add(
      "ai_test_video_provider",
      [environment, transport](std::string provider_id) -> asio::awaitable<Result<std::string>> {
        co_return co_await test_video_provider(std::move(provider_id), *environment, transport);
      },
      arg<std::string>("providerId"));
  return registry.status();
}

} // namespace kavro::ai
