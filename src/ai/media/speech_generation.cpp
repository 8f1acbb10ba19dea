/*
 * Supplies the speech-specific parts that the shared `generate_scene_media` flow works with: the
 * text limit, the protocol table, the connection rule and the finishing step. A protocol reader
 * obtains the audio bytes, and `finish_speech` then writes them to a file, measures that file and
 * records the revision. The order matters, because the probe needs a file on disk and the record
 * needs the measured seconds. File and record work go through `run_blocking`, with the probe
 * awaited between them.
 */
#include "ai/media/speech_generation.hpp"

#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/scene_media_generation.hpp"
#include "ai/media/detail/speech_requests.hpp"
#include "ai/media/detail/voice_duration.hpp"
#include "ai/studio/project_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/text/utf8.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Counts Unicode scalars, not bytes: 4096 Chinese characters of three bytes each are 12,288 bytes
// and still pass. Only the upper bound is tested, so an empty text passes here.
bool speech_within_limit(const std::string& spoken) {
  return text::scalar_count(spoken) <= kMaxSpeechCharacters;
}

// The spoken text is sent as it is.
Result<std::string> spoken_text(const std::string& spoken, const AiProject& /*project*/) {
  return spoken;
}

asio::awaitable<Result<std::string>> read_openai_speech(const SceneMediaRequest& request) {
  const ImageAdapterRequest& call = request.adapter;
  // Kept as a named local so that it lives in the coroutine frame until the request has finished.
  const std::string voice = openai_speech_voice(request.voice);
  co_return co_await request_openai_speech(call.client, call.base_url, call.api_key, call.model,
                                           call.prompt, voice);
}

asio::awaitable<Result<std::string>> read_elevenlabs_speech(const SceneMediaRequest& request) {
  const ImageAdapterRequest& call = request.adapter;
  // The voice comes from the connection's model metadata, not from `request.voice`; without a
  // usable one nothing is sent.
  auto voice_id = elevenlabs_voice_id(call.model_metadata);
  if (!voice_id)
    co_return std::unexpected(std::move(voice_id.error()));
  co_return co_await request_elevenlabs_speech(call.client, call.base_url, call.api_key, call.model,
                                               call.prompt, *voice_id);
}

// Pairs each protocol name with its reader. The first two are specific to speech, the last two are
// shared entries defined elsewhere.
constexpr std::array<SceneMediaProtocol, 4> kSpeechProtocols = {{
    {"openai-compatible", &read_openai_speech},
    {"elevenlabs", &read_elevenlabs_speech},
    kHttpMappingProtocol,
    kAsynchronousTaskProtocol,
}};

// The member pointer tells the shared checks which model field of the profile counts for speech.
const MediaConnectionRule kSpeechConnectionRule{.protocols = kSpeechProtocols,
                                                .capability = "tts",
                                                .not_declared = kSpeechNotDeclared,
                                                .model = &ProviderProfile::speech_model,
                                                .model_missing = kSpeechModelRequired,
                                                .base_url_invalid = kSpeechBaseUrlInvalid};

// The file written in one blocking call.
struct SpeechFileStep {
  // Only a reference: the outcome must outlive the step, which holds because `finish_speech`
  // awaits the step before it ends.
  const SceneMediaOutcome& outcome;

  Result<stdfs::path> operator()() const {
    // The extension is fixed to "mp3"; the bytes are not looked at here.
    auto file = new_scene_media_path(outcome.project_id, kAudioFolder, outcome.scene_id, "mp3",
                                     outcome.environment);
    if (!file)
      return file;
    if (auto saved = fs::save_file_atomically(*file, outcome.bytes); !saved)
      return std::unexpected(std::move(saved.error()));
    return file;
  }
};

// Everything after the probe, in one blocking call: the revision, the scene update and the
// closing of an asynchronous record.
struct SpeechResultStep {
  const SceneMediaOutcome& outcome;
  const stdfs::path& file;
  std::uint32_t seconds;

  Result<AssetRevision> operator()() const {
    // Speech has no picture, so the revision gets no aspect ratio.
    AssetRevision revision = new_scene_revision(outcome, file, std::nullopt);
    // Carries the measured seconds along with the revision, so the scene's length and its new
    // audio are handed over in one change.
    const ApplySpeechResult change{outcome.scene_id, revision, outcome.source_text, seconds};
    if (auto recorded = record_scene_revision(outcome, change); !recorded)
      return std::unexpected(std::move(recorded.error()));
    return revision;
  }
};

// The audio written, measured with the packaged ffprobe and recorded.
asio::awaitable<Result<AssetRevision>> finish_speech(const SceneMediaOutcome& outcome) {
  // Tested before writing, so an empty reply leaves no file behind.
  if (outcome.bytes.empty())
    co_return fail(kSpeechEmptyAudio);
  const SpeechFileStep write{outcome};
  auto file = co_await async::run_blocking(write);
  if (!file)
    co_return std::unexpected(std::move(file.error()));

  // Starts as a failure because a result must hold something before the `try` assigns the real
  // answer.
  Result<std::uint32_t> seconds = fail(kSpeechProbeBroke);
  try {
    seconds = co_await probe_voice_duration(*file, {.ffmpeg = packaged_ffmpeg(outcome.environment),
                                                    .limit = outcome.settings.probe_limit});
  } catch (const boost::system::system_error& aborted) {
    // An abort of the job unwinds through here: it is no failure of the probe.
    if (aborted.code() == boost::asio::error::operation_aborted)
      throw;
    // Other system errors become an ordinary failure with the fixed probe text. Exceptions of
    // other types are not caught here and travel on.
    seconds = fail(kSpeechProbeBroke);
  }
  // The audio file is already on disk at this point, but the scene has not been touched.
  if (!seconds)
    co_return std::unexpected(std::move(seconds.error()));

  const SpeechResultStep finish{outcome, *file, *seconds};
  co_return co_await async::run_blocking(finish);
}

// Binds the functions and texts above into the one description the shared flow takes; a change to
// how speech is checked, sent or finished is plugged in here.
const SceneMediaKind kSpeechKind{.text_within_limit = &speech_within_limit,
                                 .input_invalid = kSpeechInputInvalid,
                                 .connection = kSpeechConnectionRule,
                                 .sent_text = &spoken_text,
                                 .task_kind = MediaKind::audio,
                                 .finish = &finish_speech};

} // namespace

asio::awaitable<Result<AssetRevision>>
generate_scene_speech(std::string job_id, std::string project_id, std::string scene_id,
                      std::string provider_id, std::string spoken, std::string voice,
                      AiServiceEnvironment environment, MediaGenerationSettings settings) {
  // Not a coroutine itself: it moves the arguments into one request and returns the shared flow's
  // awaitable. `kSpeechKind` has static lifetime, so it stays valid however late that awaitable is
  // run.
  return generate_scene_media(kSpeechKind, {.job_id = std::move(job_id),
                                            .project_id = std::move(project_id),
                                            .scene_id = std::move(scene_id),
                                            .provider_id = std::move(provider_id),
                                            .text = std::move(spoken),
                                            .voice = std::move(voice),
                                            .environment = std::move(environment),
                                            .settings = std::move(settings)});
}

} // namespace kavro::ai
