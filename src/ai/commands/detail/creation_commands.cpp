/*
 * Registers the commands that produce something new: text, model lists, protocol detection, media
 * samples, rendered videos and their export. Most handlers move their strings into a single call
 * and return what it gives; model discovery and rendering are coroutines here because they must
 * turn records into JSON after the wait. The entry point runs the groups in order and stops at the
 * first one that reports a failure.
 */
#include "ai/commands/detail/creation_commands.hpp"

#include "ai/media/text_generation.hpp"
#include "ai/records/ai_project.hpp"
#include "ai/render/render_command.hpp"
#include "ai/render/render_send.hpp"
#include "ai/render/video_export.hpp"
#include "ai/studio/model_discovery.hpp"
#include "ai/studio/protocol_detection.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using shell::arg;
using shell::JsonText;
using Environment = std::shared_ptr<const AiServiceEnvironment>;

// Handlers that need no conversion return the callee's result directly. The environment is passed
// by dereferencing the captured pointer, which the stored handler keeps alive.
Status register_text_commands(shell::CommandRegistry& registry, const Environment& env) {
  registry.add(
      "ai_chat",
      [env](std::string provider_id, std::string system, std::string prompt) {
        return generate_text(std::move(provider_id), std::move(system), std::move(prompt), *env);
      },
      arg<std::string>("providerId"), arg<std::string>("system"), arg<std::string>("prompt"));
  registry.add(
      "ai_discover_models",
      [env](std::string connection_id) -> asio::awaitable<Result<JsonText>> {
        auto models = co_await discover_models(std::move(connection_id), *env);
        if (!models)
          co_return fail(std::move(models.error()));
        // The array is built in place because this writer returns a string instead of appending. A
        // size above 1 means an element has already followed the bracket; without models the
        // answer is [].
        JsonText json{"["};
        for (const DiscoveredModel& model : *models) {
          if (json.text.size() > 1)
            json.text += ',';
          json.text += write_discovered_model_compact(model);
        }
        json.text += ']';
        co_return json;
      },
      arg<std::string>("connectionId"));
  registry.add(
      "ai_detect_protocol",
      [env](std::string connection_id) { return detect_protocol(std::move(connection_id), *env); },
      arg<std::string>("connectionId"));
  return registry.status();
}

Status register_render_commands(shell::CommandRegistry& registry, const Environment& env) {
  // The job registration is the first parameter but has no arg entry, so the named arguments begin
  // with jobId. It is moved into render_project together with the ids, which hands the
  // registration over to the render instead of leaving it in this handler.
  registry.add(
      "ai_render_project",
      [env](shell::JobRegistration registration, std::string job_id,
            std::string project_id) -> asio::awaitable<Result<JsonText>> {
        auto project = co_await render_project(std::move(job_id), std::move(project_id), *env,
                                               std::move(registration));
        if (!project)
          co_return fail(std::move(project.error()));
        JsonText json;
        write_ai_project_compact(*project, json.text);
        co_return json;
      },
      arg<std::string>("jobId"), arg<std::string>("projectId"));
  // Only projectId is named for the front end; the app handle supplies the desktop that
  // export_video works with.
  registry.add(
      "ai_export_video",
      [env](shell::AppHandle& app, std::string project_id) {
        return export_video(app.desktop(), std::move(project_id), *env);
      },
      arg<std::string>("projectId"));
  registry.add(
      "ai_send_render_to_device",
      [env](std::string project_id, std::string device_id) {
        return send_render_to_device(std::move(project_id), std::move(device_id), *env);
      },
      arg<std::string>("projectId"), arg<std::string>("deviceId"));
  return registry.status();
}

Status register_media_test_command(shell::CommandRegistry& registry, const Environment& env,
                                   MediaSampleGeneration generate_sample) {
  return registry.add(
      "ai_test_media_provider",
      [env, generate_sample = std::move(generate_sample)](std::string provider_id,
                                                          std::string capability) {
        return test_media_provider(std::move(provider_id), std::move(capability), generate_sample,
                                   *env);
      },
      arg<std::string>("providerId"), arg<std::string>("capability"));
}

} // namespace

// Text commands come first, then the media test, then the render commands; a failure returns at
// once and leaves the later groups unregistered.
Status register_ai_creation_commands(shell::CommandRegistry& registry, const Environment& env,
                                     MediaSampleGeneration generate_sample) {
  if (auto text = register_text_commands(registry, env); !text)
    return text;
  // An empty generator leaves out ai_test_media_provider and nothing else. The check has to come
  // before the move, which gives the generator away.
  if (generate_sample) {
    if (auto test = register_media_test_command(registry, env, std::move(generate_sample)); !test)
      return test;
  }
  return register_render_commands(registry, env);
}

} // namespace kavro::ai
