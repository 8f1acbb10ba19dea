/*
 * Generates narration for one scene, stores the audio and records its measured length in the
 * project. The protocol of the resolved connection picks how the audio is requested; after that
 * all routes share one path. SpeechFileStep writes the file, the probe measures it, and
 * SpeechResultStep updates the scene. The work is split in two blocking steps because the probe is
 * awaited between them and needs the file on disk.
 */
#include "ai/service/detail/speech_generation.hpp"

#include "ai/jobs/detail/async_image_task.hpp"
#include "ai/jobs/detail/image_task.hpp"
#include "ai/jobs/detail/voice_duration.hpp"
#include "ai/service/detail/generation_steps.hpp"
#include "ai/service/detail/speech_requests.hpp"
#include "ai/studio/detail/project_locks.hpp"
#include "ai/studio/detail/project_store.hpp"
#include "ai/studio/detail/provider_resolution.hpp"
#include "ai/transport/detail/mapping_media.hpp"
#include "ai/transport/detail/policy.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Three of these names have a branch in generate_scene_speech, and "generic-media" falls to the
// last else. A new name needs its own branch, or it is run as a generic media task.
constexpr std::array<std::string_view, 4> kSpeechProtocols = {"openai-compatible", "elevenlabs",
                                                              "CUSTOM_HTTP_JSON", "generic-media"};

// Hands start_generation the speech side of the connection check, with the model taken from the
// profile's speech_model.
const MediaConnectionRule kSpeechConnectionRule{.protocols = kSpeechProtocols,
                                                .capability = "tts",
                                                .not_declared = kSpeechNotDeclared,
                                                .model = &ProviderProfile::speech_model,
                                                .model_missing = kSpeechModelRequired,
                                                .base_url_invalid = kSpeechBaseUrlInvalid};

// The limit counts Unicode scalars, not bytes, so "你好" counts as 2 although it takes 6 bytes in
// UTF-8.
bool speech_inputs_valid(const std::string& job_id, const std::string& project_id,
                         const std::string& scene_id, const std::string& spoken) {
  return is_uuid_text(job_id) && is_uuid_text(project_id) && is_uuid_text(scene_id) &&
         !text::is_blank(spoken) && text::scalar_count(spoken) <= kMaxSpeechCharacters;
}

// The file written in one blocking call.
struct SpeechFileStep {
  // References into the coroutine's frame: the step is awaited there, so the audio is not copied
  // for it.
  const std::string& project_id;
  const std::string& scene_id;
  const std::string& audio;
  const AiServiceEnvironment& environment;

  Result<stdfs::path> operator()() const {
    auto file = new_scene_media_path(project_id, kAudioFolder, scene_id, "mp3", environment);
    if (!file)
      return file;
    // An atomic save keeps a failed write from leaving half a file under the final name, where the
    // probe would read it.
    if (auto saved = fs::save_file_atomically(*file, audio); !saved)
      return std::unexpected(std::move(saved.error()));
    return file;
  }
};

// Everything after the probe, in one blocking call: the revision, the scene update (whose save
// hands the new file to the asset library)
// and the closing of an asynchronous record.
struct SpeechResultStep {
  const std::string& project_id;
  const std::string& scene_id;
  const std::string& connection_id;
  const std::string& spoken;
  const stdfs::path& file;
  // Held by value, unlike the references around it; the result step gets it only after the probe
  // has succeeded.
  std::uint32_t seconds;
  bool asynchronous;
  const AiServiceEnvironment& environment;

  Result<AssetRevision> operator()() const {
    // Sound has no aspect ratio, so the field is explicitly empty. The source text is the spoken
    // text this audio was made from.
    AssetRevision revision{.id = Uuid::new_v4().to_string(),
                           .path = shell::path_text(file),
                           .created_at = now_rfc3339(*environment.clock),
                           .aspect_ratio = std::nullopt,
                           .source_text = spoken};
    // The revision, the text and the measured seconds go into the scene as one change under the
    // project's lock, so that audio and duration are saved together.
    const ApplySpeechResult change{scene_id, revision, spoken, seconds};
    if (auto updated = update_project_locked(project_id, change, environment); !updated)
      return std::unexpected(std::move(updated.error()));
    // Closing the record comes after the project update: a failed update returns earlier and does
    // not mark the record consumed.
    if (asynchronous) {
      if (auto consumed = mark_image_task_consumed(project_id, scene_id, connection_id,
                                                   generation_projects_root(environment));
          !consumed)
        return std::unexpected(std::move(consumed.error()));
    }
    return revision;
  }
};

} // namespace

asio::awaitable<Result<AssetRevision>>
generate_scene_speech(std::string job_id, std::string project_id, std::string scene_id,
                      std::string provider_id, std::string spoken, std::string voice,
                      AiServiceEnvironment environment, MediaGenerationSettings settings) {
  // Refuses bad ids and blank or overlong text before a provider is resolved or a request is sent.
  if (!speech_inputs_valid(job_id, project_id, scene_id, spoken))
    co_return fail(std::string(kSpeechInputInvalid));
  auto started = co_await start_generation(project_id, scene_id, provider_id, kSpeechConnectionRule,
                                           environment, settings.transport);
  if (!started)
    co_return std::unexpected(std::move(started.error()));
  // References into `started`, which must not be moved from before the last step has finished.
  const AiProject& project = started->project;
  const ResolvedProvider& resolved = started->connection.resolved;
  const ProviderProfile& profile = resolved.profile;
  const std::string& model = started->connection.model;
  const std::string& base_url = started->connection.base_url;
  AiClient& client = started->client;
  // The caller's voice reaches only the OpenAI-compatible request. ElevenLabs takes its voice id
  // from the profile's model metadata, and the other two routes are not given a voice.
  const std::string openai_voice = openai_speech_voice(voice);

  const std::string& protocol = profile.protocol;
  // Overwritten by whichever branch runs, or left behind when a branch returns early with its own
  // error.
  Result<std::string> audio = fail(std::string(kSpeechNotDeclared));
  if (protocol == "openai-compatible") {
    audio = co_await request_openai_speech(client, base_url, resolved.api_key, model, spoken,
                                           openai_voice);
  } else if (protocol == "elevenlabs") {
    auto voice_id = elevenlabs_voice_id(profile.model_metadata);
    if (!voice_id)
      co_return std::unexpected(std::move(voice_id.error()));
    audio = co_await request_elevenlabs_speech(client, base_url, resolved.api_key, model, spoken,
                                               *voice_id);
  } else if (protocol == "CUSTOM_HTTP_JSON") {
    auto media = co_await run_http_mapping_media(profile, resolved.api_key, model, spoken,
                                                 settings.transport);
    if (!media)
      co_return std::unexpected(std::move(media.error()));
    audio = std::string(media->begin(), media->end());
  } else {
    // The job is given no separate model, so the speech model travels in the image_model of a
    // copied profile. The copy keeps the resolved profile itself unchanged.
    ProviderProfile speaking = profile;
    speaking.image_model = model;
    AsyncImageJob job{.connection = std::move(speaking),
                      .api_key = resolved.api_key,
                      .project_folder = {},
                      .scene_id = scene_id,
                      .job_id = job_id,
                      .prompt = spoken,
                      .aspect_ratio = project.aspect_ratio,
                      .kind = MediaKind::audio};
    audio = co_await run_generic_media_task(std::move(job), project_id, environment,
                                            settings.transport, settings.async_timing);
  }
  if (!audio)
    co_return std::unexpected(std::move(audio.error()));
  // A provider can answer with success and no bytes; stopping here keeps an empty file from being
  // written and probed.
  if (audio->empty())
    co_return fail(std::string(kSpeechEmptyAudio));

  // Both the bytes and the file path stay in named locals because the two steps only refer to
  // them.
  const std::string held = std::move(*audio);
  const SpeechFileStep write{project_id, scene_id, held, environment};
  auto file = co_await async::run_blocking(write);
  if (!file)
    co_return std::unexpected(std::move(file.error()));

  Result<std::uint32_t> seconds = fail(std::string(kSpeechProbeBroke));
  // Errors the probe returns keep their own text. A thrown system_error other than an abort is
  // turned into the general probe failure, so the caller gets a Result and not an exception.
  try {
    seconds = co_await probe_voice_duration(
        *file, {.ffmpeg = packaged_ffmpeg(environment), .limit = settings.probe_limit});
  } catch (const boost::system::system_error& aborted) {
    // An abort of the job unwinds through here: it is no failure of the probe.
    if (aborted.code() == boost::asio::error::operation_aborted)
      throw;
    seconds = fail(std::string(kSpeechProbeBroke));
  }
  // Without a length the scene is left as it was: the audio file has been written, but no revision
  // names it and a generic task's record stays open.
  if (!seconds)
    co_return std::unexpected(std::move(seconds.error()));

  // The last flag is true only for the generic route, the one that leaves a task record to close.
  const SpeechResultStep finish{
      project_id, scene_id, profile.id, spoken, *file, *seconds, protocol == "generic-media",
      environment};
  co_return co_await async::run_blocking(finish);
}

} // namespace kavro::ai
