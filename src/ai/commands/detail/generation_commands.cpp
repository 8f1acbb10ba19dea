/*
 * Binds the three commands of image and voice-over generation to the command registry. A handler
 * copies the shared context into a coroutine, which prepares the generation, hands it to
 * run_generation_job together with the log and the registry of generations, and turns the
 * resulting revision into JSON through revision_json. The cancel command goes to the job tables of
 * the same environment, so it finds jobs that the other two started.
 */
#include "ai/commands/detail/generation_commands.hpp"

#include "ai/commands/detail/generation_jobs.hpp"
#include "ai/media/image_generation.hpp"
#include "ai/media/speech_generation.hpp"
#include "shell/shared_diagnostics.hpp"

#include <memory>
#include <string>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using shell::arg;
using shell::JsonText;

struct GenerationContext {
  AiServiceEnvironment environment;
  MediaGenerationSettings settings;

  // Uses the log of the settings when one is set, and otherwise appends to the shared diagnostics.
  // The fallback captures root_slot by value, so the returned function stays valid without this
  // context; root_slot is dereferenced for each line and must therefore not be null.
  std::function<void(std::string_view)> job_log() const {
    if (settings.log)
      return settings.log;
    return [root_slot = environment.root_slot](std::string_view line) {
      (void)shell::append_shared_diagnostic(line, *root_slot);
    };
  }
};
using Context = std::shared_ptr<const GenerationContext>;

// Awaits the job given to it, passes its error on and writes a revision as compact JSON, so both
// generation commands answer in the same shape.
asio::awaitable<Result<JsonText>> revision_json(asio::awaitable<Result<AssetRevision>> job) {
  auto revision = co_await std::move(job);
  if (!revision)
    co_return fail(std::move(revision.error()));
  JsonText json;
  write_asset_revision_compact(*revision, json.text);
  co_return json;
}

// The context is held by value so that the environment and settings this coroutine passes on stay
// alive across its suspensions.
asio::awaitable<Result<JsonText>>
generate_image_command(Context context, shell::JobRegistration registration, std::string job_id,
                       std::string project_id, std::string scene_id, std::string provider_id,
                       std::string prompt) {
  // A statement of its own: job_id is still needed here and is moved away only in the call below,
  // and the arguments of one call have no fixed order of evaluation.
  auto generation = generate_scene_image(job_id, std::move(project_id), std::move(scene_id),
                                         std::move(provider_id), std::move(prompt),
                                         context->environment, context->settings);
  co_return co_await revision_json(run_generation_job(
      std::move(job_id), GenerationKind::image, std::move(generation), context->job_log(),
      context->environment.jobs->generations, std::move(registration)));
}

asio::awaitable<Result<JsonText>>
generate_speech_command(Context context, shell::JobRegistration registration, std::string job_id,
                        std::string project_id, std::string scene_id, std::string provider_id,
                        std::string text, std::string voice) {
  auto generation = generate_scene_speech(job_id, std::move(project_id), std::move(scene_id),
                                          std::move(provider_id), std::move(text), std::move(voice),
                                          context->environment, context->settings);
  co_return co_await revision_json(run_generation_job(
      std::move(job_id), GenerationKind::speech, std::move(generation), context->job_log(),
      context->environment.jobs->generations, std::move(registration)));
}

asio::awaitable<Result<bool>> cancel_command(Context context, std::string job_id) {
  co_return cancel_ai_job(job_id, *context->environment.jobs);
}

} // namespace

Status register_generation_commands(shell::CommandRegistry& registry,
                                    const AiServiceEnvironment& environment,
                                    const MediaGenerationSettings& settings) {
  const auto context = std::make_shared<const GenerationContext>(environment, settings);
  // The registration is no front-end argument, so the arg names start at job_id and must keep the
  // order of the remaining parameters.
  registry.add(
      "ai_generate_image",
      [context](shell::JobRegistration registration, std::string job_id, std::string project_id,
                std::string scene_id, std::string provider_id, std::string prompt) {
        return generate_image_command(context, std::move(registration), std::move(job_id),
                                      std::move(project_id), std::move(scene_id),
                                      std::move(provider_id), std::move(prompt));
      },
      arg<std::string>("jobId"), arg<std::string>("projectId"), arg<std::string>("sceneId"),
      arg<std::string>("providerId"), arg<std::string>("prompt"));
  registry.add(
      "ai_generate_speech",
      [context](shell::JobRegistration registration, std::string job_id, std::string project_id,
                std::string scene_id, std::string provider_id, std::string text,
                std::string voice) {
        return generate_speech_command(context, std::move(registration), std::move(job_id),
                                       std::move(project_id), std::move(scene_id),
                                       std::move(provider_id), std::move(text), std::move(voice));
      },
      arg<std::string>("jobId"), arg<std::string>("projectId"), arg<std::string>("sceneId"),
      arg<std::string>("providerId"), arg<std::string>("text"), arg<std::string>("voice"));
  registry.add(
      "ai_cancel_job",
      [context](std::string job_id) { return cancel_command(context, std::move(job_id)); },
      arg<std::string>("jobId"));
  return registry.status();
}

} // namespace kavro::ai
