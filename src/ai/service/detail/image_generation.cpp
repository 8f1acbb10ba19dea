/*
 * Generates a picture for one scene and stores it as a new asset revision. After the input check,
 * start_generation supplies the project, the resolved connection and the client; the profile's
 * protocol then picks the adapter that fetches the image bytes. Whatever the adapter, the bytes
 * end in ImageResultStep, which checks them, writes the file and only then updates the project.
 * The steps share data by reference through the coroutine's frame, so the order of its locals
 * matters.
 */
#include "ai/service/detail/image_generation.hpp"

#include "ai/jobs/detail/async_image_task.hpp"
#include "ai/jobs/detail/image_task.hpp"
#include "ai/service/detail/cloudflare_image.hpp"
#include "ai/service/detail/generation_steps.hpp"
#include "ai/service/detail/mapped_image.hpp"
#include "ai/service/detail/native_image.hpp"
#include "ai/service/detail/openai_image.hpp"
#include "ai/studio/detail/project_locks.hpp"
#include "ai/studio/detail/project_store.hpp"
#include "ai/studio/detail/provider_resolution.hpp"
#include "ai/transport/detail/image_protocol.hpp"
#include "ai/transport/detail/mapping_media.hpp"
#include "ai/transport/detail/policy.hpp"
#include "ai/video/detail/adapters.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/path_components.hpp"

#include <array>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// These names must match the branches in generate_scene_image. "generic-media" has no branch of
// its own and takes the final else, so a name added here without a branch would also be run as a
// generic media task.
constexpr std::array<std::string_view, 8> kImageProtocols = {
    "ark",           "gemini",           "gemini-image",     "generic-image",
    "generic-media", "cloudflare-image", "CUSTOM_HTTP_JSON", "openai-compatible"};

// The image side of the connection check, handed to start_generation: which protocols and
// capability to accept, which profile member holds the model, and the texts for each refusal.
const MediaConnectionRule kImageConnectionRule{.protocols = kImageProtocols,
                                               .capability = "image",
                                               .not_declared = kImageProtocolNotDeclared,
                                               .model = &ProviderProfile::image_model,
                                               .model_missing = kImageModelRequired,
                                               .base_url_invalid = kImageBaseUrlInvalid};

// The prompt limit counts bytes, not characters: a Chinese character usually takes three bytes in
// UTF-8. The composition hint is added later and is not part of this count.
bool image_inputs_valid(const std::string& job_id, const std::string& project_id,
                        const std::string& scene_id, const std::string& prompt) {
  return is_uuid_text(job_id) && is_uuid_text(project_id) && is_uuid_text(scene_id) &&
         !text::is_blank(prompt) && prompt.size() <= kMaxImagePromptBytes;
}

// Everything after the bytes are in hand, in one blocking call: the checks, the file, the scene
// update (whose save hands the new file to the asset library) and the closing of an asynchronous
// record.
struct ImageResultStep {
  // The members are references to the coroutine's parameters and locals, so copying the step does
  // not copy the image. The step must finish before that frame is gone.
  const std::string& project_id;
  const std::string& scene_id;
  const std::string& provider_id;
  const std::string& prompt;
  const std::string& aspect_ratio;
  // True when the bytes came from a generic media task, whose record has to be closed at the end.
  bool asynchronous;
  const std::string& bytes;
  const AiServiceEnvironment& environment;

  Result<AssetRevision> operator()() const {
    if (bytes.empty() || bytes.size() > kMaxImageBytes)
      return fail(std::string(kGeneratedImageSize));
    if (!is_png_or_jpeg(bytes))
      return fail(std::string(kGeneratedImageNotPicture));
    // The check above has left only PNG and JPEG, so bytes that do not start with the JPEG marker
    // FF D8 FF are PNG. The extension follows the content, not what the provider called it.
    const std::string_view extension = bytes.starts_with("\xFF\xD8\xFF") ? "jpg" : "png";
    auto file = new_scene_media_path(project_id, kImagesFolder, scene_id, extension, environment);
    if (!file)
      return std::unexpected(std::move(file.error()));
    // The file is written before the project update, so the scene is not pointed at a picture that
    // does not exist yet.
    if (auto saved = fs::save_file_atomically(*file, bytes); !saved)
      return std::unexpected(std::move(saved.error()));
    AssetRevision revision{.id = Uuid::new_v4().to_string(),
                           .path = shell::path_text(*file),
                           .created_at = now_rfc3339(*environment.clock),
                           .aspect_ratio = aspect_ratio,
                           .source_text = prompt};
    // The scene gets the revision together with the prompt and ratio it was made from. The prompt
    // is the caller's own text, without the composition requirement.
    const ApplyImageResult change{scene_id, revision, prompt, aspect_ratio};
    if (auto updated = update_project_locked(project_id, change, environment); !updated)
      return std::unexpected(std::move(updated.error()));
    // The record is closed last: if the file or the project update fails, the step has already
    // returned and the record is not marked consumed. A failure here is returned although the
    // scene already has its new picture.
    if (asynchronous) {
      if (auto consumed = mark_image_task_consumed(project_id, scene_id, provider_id,
                                                   generation_projects_root(environment));
          !consumed)
        return std::unexpected(std::move(consumed.error()));
    }
    return revision;
  }
};

std::string as_text(std::vector<std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

} // namespace

// The environment is taken by value and so lives in the coroutine's frame, where the result step
// can refer to it until the end.
asio::awaitable<Result<AssetRevision>>
generate_scene_image(std::string job_id, std::string project_id, std::string scene_id,
                     std::string provider_id, std::string prompt, AiServiceEnvironment environment,
                     MediaGenerationSettings settings) {
  // The ids are checked before any of them is used for the project lookup or the scene's file
  // path.
  if (!image_inputs_valid(job_id, project_id, scene_id, prompt))
    co_return fail(std::string(kImageTaskInputInvalid));
  auto started = co_await start_generation(project_id, scene_id, provider_id, kImageConnectionRule,
                                           environment, settings.transport);
  if (!started)
    co_return std::unexpected(std::move(started.error()));
  // These names refer into `started`, which therefore has to stay unmoved while the adapters and
  // the result step run.
  const AiProject& project = started->project;
  const ResolvedProvider& resolved = started->connection.resolved;
  const ProviderProfile& profile = resolved.profile;
  const std::string& model = started->connection.model;
  const std::string& base_url = started->connection.base_url;
  AiClient& client = started->client;
  const std::string& ratio = project.aspect_ratio;
  auto hint = aspect_composition_hint(ratio);
  if (!hint)
    co_return std::unexpected(std::move(hint.error()));
  // A prompt "a red boat" becomes "a red boat", a blank line, then "Composition requirement: "
  // with the hint and a full stop. The adapters send this text; the stored revision keeps the
  // plain prompt.
  const std::string composed = prompt + "\n\nComposition requirement: " + std::string(*hint) + ".";

  const ImageAdapterRequest request{.base_url = base_url,
                                    .parsed_base_url = started->connection.parsed_base_url,
                                    .client = client,
                                    .api_key = resolved.api_key,
                                    .model = model,
                                    .model_metadata = profile.model_metadata,
                                    .prompt = composed,
                                    .ratio = ratio,
                                    .transport = settings.transport};
  const std::string& protocol = profile.protocol;
  // Only a starting value, since every branch below assigns its own result.
  Result<std::string> bytes = fail(std::string(kImageProtocolNotDeclared));
  if (protocol == "openai-compatible") {
    bytes = co_await request_openai_image(request);
  } else if (protocol == "ark" || protocol == "gemini" || protocol == "gemini-image") {
    bytes = co_await request_native_image(request, protocol);
  } else if (protocol == "cloudflare-image") {
    bytes = co_await request_cloudflare_image(request);
  } else if (protocol == "generic-image") {
    bytes = co_await request_mapped_image(request);
  } else if (protocol == "CUSTOM_HTTP_JSON") {
    // The mapping runner takes the whole profile instead of the shared request and returns a byte
    // vector, which is turned into a string so that all branches end in the same type.
    auto media = co_await run_http_mapping_media(profile, resolved.api_key, model, composed,
                                                 settings.transport);
    bytes = media ? Result<std::string>(as_text(std::move(*media)))
                  : Result<std::string>(std::unexpected(std::move(media.error())));
  } else {
    // The generic task is the one route that uses the job id after the input check. The project is
    // named by its id in the call, while the job's folder is left empty here.
    AsyncImageJob job{.connection = profile,
                      .api_key = resolved.api_key,
                      .project_folder = {},
                      .scene_id = scene_id,
                      .job_id = job_id,
                      .prompt = composed,
                      .aspect_ratio = ratio,
                      .kind = MediaKind::image};
    bytes = co_await run_generic_media_task(std::move(job), project_id, environment,
                                            settings.transport, settings.async_timing);
  }
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));

  // The result step keeps a reference to the bytes, so they need a named local that outlives the
  // awaited call.
  const std::string held = std::move(*bytes);
  const ImageResultStep finish{project_id, scene_id,   profile.id,
                               prompt,     ratio,      protocol == "generic-media",
                               held,       environment};
  co_return co_await async::run_blocking(finish);
}

} // namespace kavro::ai
