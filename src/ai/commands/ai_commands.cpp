/*
 * Connects front-end command names to the studio's stores and media generators. Handlers unpack
 * named arguments, call one store or generator function, and turn its records into JSON text
 * through the two as_json helpers or an equivalent step; errors pass through unchanged. The
 * handlers registered here share one immutable copy of the environment through a shared pointer.
 * The groups are registered one after another on the same registry, whose status is the final
 * answer.
 */
#include "ai/commands/ai_commands.hpp"

#include "ai/commands/detail/creation_commands.hpp"
#include "ai/commands/detail/generation_commands.hpp"
#include "ai/commands/detail/video_commands.hpp"
#include "ai/media/image_generation.hpp"
#include "ai/media/scene_media.hpp"
#include "ai/media/speech_generation.hpp"
#include "ai/records/document_json.hpp"
#include "ai/render/music_import.hpp"
#include "ai/studio/capability_report.hpp"
#include "ai/studio/preferences_store.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "ai/studio/provider_store.hpp"
#include "core/async/runtime.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::ai {
namespace {

using shell::arg;
using shell::JsonText;
using Environment = std::shared_ptr<const AiServiceEnvironment>;

// The first failed registration; a failed add registers nothing, so going on is harmless.
template <class T>
Result<JsonText> as_json(Result<T> result, void (*write)(const T&, std::string&)) {
  // An error leaves before write is called, so no half-written JSON is returned.
  if (!result)
    return fail(std::move(result.error()));
  JsonText json;
  write(*result, json.text);
  return json;
}

// Turns a list into a JSON array by appending each element to one string. The opening bracket
// alone has size 1, so the size test adds a comma only from the second element on: no elements
// give [], two give [a,b]. This relies on write appending at least one character.
template <class T>
Result<JsonText> as_json_array(Result<std::vector<T>> result,
                               void (*write)(const T&, std::string&)) {
  if (!result)
    return fail(std::move(result.error()));
  JsonText json{"["};
  for (const T& element : *result) {
    if (json.text.size() > 1)
      json.text += ',';
    write(element, json.text);
  }
  json.text += ']';
  return json;
}

// Adapts a writer that returns a string to the appending form that as_json takes as a function
// pointer.
void write_preferences_compact(const ServicePreferences& preferences, std::string& out) {
  out += write_service_preferences_compact(preferences);
}

// The result of each add is not looked at here; the registry's own status carries a failure to the
// caller. Each handler captures the shared pointer by value, so the environment lives as long as
// the handler does.
Status register_project_commands(shell::CommandRegistry& registry, const Environment& env) {
  registry.add("ai_list_projects",
               [env] { return as_json_array(list_projects(*env), write_ai_project_compact); });
  // The arg entries name the JSON arguments in the order of the handler's parameters, so a change
  // to one list needs the same change in the other.
  registry.add(
      "ai_save_project",
      [env](AiProject project) {
        return as_json(save_project_locked(std::move(project), *env), write_ai_project_compact);
      },
      arg<AiProject>("project"));
  registry.add(
      "ai_delete_project", [env](std::string id) { return delete_project(id, *env); },
      arg<std::string>("id"));
  return registry.status();
}

// The report inspects FFmpeg afresh on every call, which runs it and may wait for its run limit:
// on the blocking pool, so that no other command waits behind it.
Status register_capability_commands(shell::CommandRegistry& registry, const Environment& env) {
  // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
  // handler object must stay alive until the awaited report is done; env is read from there on the
  // pool thread.
  return registry.add("ai_capabilities", [env]() -> boost::asio::awaitable<Result<JsonText>> {
    co_return JsonText{
        co_await async::run_blocking([&env] { return describe_ai_capabilities(*env); })};
  });
}

Status register_scene_media_commands(shell::CommandRegistry& registry, const Environment& env) {
  registry.add(
      "ai_read_scene_image",
      [env](std::string project_id, std::string scene_id) {
        // The result goes back as it is, without as_json, because it is not a project record to be
        // written out.
        return read_scene_image(project_id, scene_id, *env);
      },
      arg<std::string>("projectId"), arg<std::string>("sceneId"));
  registry.add(
      "ai_restore_asset_revision",
      [env](std::string project_id, std::string scene_id, std::string kind,
            std::string revision_id) {
        return as_json(restore_asset_revision(project_id, scene_id, kind, revision_id, *env),
                       write_ai_project_compact);
      },
      arg<std::string>("projectId"), arg<std::string>("sceneId"), arg<std::string>("kind"),
      arg<std::string>("revisionId"));
  return registry.status();
}

Status register_music_commands(shell::CommandRegistry& registry, const Environment& env) {
  // Has three outcomes: an error, an empty optional when the import ends without a project, and
  // the project's JSON. The error must be ruled out before the optional inside the result is
  // examined. AppHandle has no arg entry, so the front end names only projectId.
  return registry.add(
      "ai_import_music",
      [env](shell::AppHandle& app,
            std::string project_id) -> boost::asio::awaitable<Result<std::optional<JsonText>>> {
        auto imported = co_await import_music(app.desktop(), std::move(project_id), *env);
        if (!imported)
          co_return fail(std::move(imported.error()));
        if (!*imported)
          co_return std::optional<JsonText>();
        JsonText json;
        write_ai_project_compact(**imported, json.text);
        co_return std::optional<JsonText>(std::move(json));
      },
      arg<std::string>("projectId"));
}

Status register_provider_commands(shell::CommandRegistry& registry, const Environment& env) {
  registry.add("ai_list_providers", [env] {
    return as_json_array(list_provider_profiles(*env), write_provider_profile_view_compact);
  });
  // The key is an argument of its own beside the profile, and the answer is written from what the
  // save returns, not from the profile that was sent in.
  registry.add(
      "ai_save_provider",
      [env](ProviderProfile profile, std::string api_key) {
        return as_json(save_provider_profile(std::move(profile), api_key, *env),
                       write_provider_profile_view_compact);
      },
      arg<ProviderProfile>("profile"), arg<std::string>("apiKey"));
  registry.add(
      "ai_delete_provider", [env](std::string id) { return delete_provider_profile(id, *env); },
      arg<std::string>("id"));
  registry.add("ai_service_preferences", [env] {
    return as_json(load_service_preferences(*env), write_preferences_compact);
  });
  registry.add(
      "ai_save_service_preferences",
      [env](ServicePreferences preferences) {
        return as_json(save_service_preferences(std::move(preferences), *env),
                       write_preferences_compact);
      },
      arg<ServicePreferences>("preferences"));
  return registry.status();
}

// The connection test's sample: a scene image, or a voice-over in the requested voice. Each call
// is made before it is awaited, so no temporary lives across the suspension.
MediaSampleGeneration connection_test_generation(const AiServiceEnvironment& environment) {
  // The lambda holds its own copy of the environment, and the coroutine reads it from the closure,
  // so the function object must outlive the generation it started.
  return [environment](
             MediaSampleRequest request) -> boost::asio::awaitable<Result<AssetRevision>> {
    // Default settings, held in the coroutine frame so that they last until the awaited generation
    // has finished.
    const MediaGenerationSettings settings;
    // Only "tts" selects speech; any other capability falls through to the image below. A request
    // without a voice uses kTestSpeechVoice.
    if (request.capability == "tts") {
      std::string voice = request.voice.value_or(std::string(kTestSpeechVoice));
      auto speech =
          generate_scene_speech(std::move(request.job_id), std::move(request.project_id),
                                std::move(request.scene_id), std::move(request.provider_id),
                                std::move(request.text), std::move(voice), environment, settings);
      co_return co_await std::move(speech);
    }
    auto image = generate_scene_image(std::move(request.job_id), std::move(request.project_id),
                                      std::move(request.scene_id), std::move(request.provider_id),
                                      std::move(request.text), environment, settings);
    co_return co_await std::move(image);
  };
}

} // namespace

Status register_ai_commands(shell::CommandRegistry& registry,
                            const AiServiceEnvironment& environment) {
  // One copy is made here and shared, so the caller's environment need not outlive the handlers
  // that hold this pointer.
  const auto env = std::make_shared<const AiServiceEnvironment>(environment);
  // The statuses of the single groups are dropped on purpose of order: a failing group does not
  // keep the next one from being called, and the return below reports the failure.
  register_project_commands(registry, env);
  register_provider_commands(registry, env);
  register_capability_commands(registry, env);
  register_scene_media_commands(registry, env);
  register_music_commands(registry, env);
  register_generation_commands(registry, environment);
  // The generation passed here is never empty, so the media test command is among those requested.
  register_ai_creation_commands(registry, env, connection_test_generation(environment));
  register_video_commands(registry, env);
  return registry.status();
}

} // namespace kavro::ai
