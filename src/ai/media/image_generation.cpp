/*
 * Supplies the image kind for the shared scene media generation and starts it. `kImageKind` ties
 * together the prompt limit, the prompt sent, the protocols with their readers, and the finish.
 * `generate_scene_image` only packs its arguments into an order; `generate_scene_media` then calls
 * back into the functions here. Once a reader has delivered the bytes, `finish_image` runs
 * `ImageResultStep` as one blocking call, which checks them, saves the file and records the
 * revision.
 */
#include "ai/media/image_generation.hpp"

#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/cloudflare_image.hpp"
#include "ai/media/detail/image_replies.hpp"
#include "ai/media/detail/mapped_image.hpp"
#include "ai/media/detail/native_image.hpp"
#include "ai/media/detail/openai_image.hpp"
#include "ai/media/detail/scene_media_generation.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/transport/image_protocol.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/atomic_save.hpp"

#include <array>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// The limit counts bytes, not characters, so a Chinese character in UTF-8 usually uses three. It
// applies to the caller's prompt alone, before the composition sentence is added.
bool image_prompt_within_limit(const std::string& prompt) {
  return prompt.size() <= kMaxImagePromptBytes;
}

// The prompt with the composition of the project's ratio.
Result<std::string> composed_prompt(const std::string& prompt, const AiProject& project) {
  auto hint = aspect_composition_hint(project.aspect_ratio);
  if (!hint)
    return std::unexpected(std::move(hint.error()));
  // The prompt "a cat" is sent as "a cat", a blank line, then "Composition requirement: ", the
  // hint and a full stop. The hint's failure is passed on above, so no prompt goes out without
  // one.
  return prompt + "\n\nComposition requirement: " + std::string(*hint) + ".";
}

// A plain function, not a coroutine: it hands on the inner awaitable and keeps no frame of its
// own. That works because `request` lives in the generation's frame until the reader is done.
asio::awaitable<Result<std::string>> read_openai_image(const SceneMediaRequest& request) {
  return request_openai_image(request.adapter);
}

asio::awaitable<Result<std::string>> read_native_image(const SceneMediaRequest& request) {
  // Three protocols in the table share this reader, so the protocol is passed along to tell them
  // apart.
  return request_native_image(request.adapter, request.protocol);
}

asio::awaitable<Result<std::string>> read_cloudflare_image(const SceneMediaRequest& request) {
  return request_cloudflare_image(request.adapter);
}

asio::awaitable<Result<std::string>> read_mapped_image(const SceneMediaRequest& request) {
  return request_mapped_image(request.adapter);
}

// Keep the array size equal to the number of entries. With a larger size, the leftover entries
// would have an empty protocol name and a null reader, and a lookup of an empty protocol would
// find one.
constexpr std::array<SceneMediaProtocol, 8> kImageProtocols = {{
    {"openai-compatible", &read_openai_image},
    {"ark", &read_native_image},
    {"gemini", &read_native_image},
    {"gemini-image", &read_native_image},
    {"cloudflare-image", &read_cloudflare_image},
    {"generic-image", &read_mapped_image},
    kHttpMappingProtocol,
    kAsynchronousTaskProtocol,
}};

const MediaConnectionRule kImageConnectionRule{.protocols = kImageProtocols,
                                               .capability = "image",
                                               .not_declared = kImageProtocolNotDeclared,
                                               .model = &ProviderProfile::image_model,
                                               .model_missing = kImageModelRequired,
                                               .base_url_invalid = kImageBaseUrlInvalid};

// Everything after the bytes are in hand, in one blocking call: the checks, the file, the scene
// update and the closing of an asynchronous record.
struct ImageResultStep {
  // Borrowed from the generation's frame, so the step has to finish before that frame ends.
  const SceneMediaOutcome& outcome;

  Result<AssetRevision> operator()() const {
    const std::string& bytes = outcome.bytes;
    // The size and format checks come before a path is chosen, so refused bytes never leave a file
    // behind.
    if (bytes.empty() || bytes.size() > kMaxImageBytes)
      return fail(kGeneratedImageSize);
    if (!is_png_or_jpeg(bytes))
      return fail(kGeneratedImageNotPicture);
    // The format check has passed, so bytes without the JPEG start marker must be PNG. The
    // extension follows the content, not what the provider called it.
    const std::string_view extension = bytes.starts_with("\xFF\xD8\xFF") ? "jpg" : "png";
    auto file = new_scene_media_path(outcome.project_id, kImagesFolder, outcome.scene_id, extension,
                                     outcome.environment);
    if (!file)
      return std::unexpected(std::move(file.error()));
    // The file is saved before the project is updated, so the project is not made to point at a
    // file that could not be written.
    if (auto saved = fs::save_file_atomically(*file, bytes); !saved)
      return std::unexpected(std::move(saved.error()));
    AssetRevision revision = new_scene_revision(outcome, *file, outcome.aspect_ratio);
    // The prompt stored with the scene is the caller's text, without the composition sentence that
    // was sent.
    const ApplyImageResult change{outcome.scene_id, revision, outcome.source_text,
                                  outcome.aspect_ratio};
    if (auto recorded = record_scene_revision(outcome, change); !recorded)
      return std::unexpected(std::move(recorded.error()));
    return revision;
  }
};

asio::awaitable<Result<AssetRevision>> finish_image(const SceneMediaOutcome& outcome) {
  const ImageResultStep finish{outcome};
  // The checks, the file write and the project update all block, so they go through `run_blocking`
  // instead of running in the coroutine itself. Awaiting it keeps `finish` and the outcome it
  // refers to alive meanwhile.
  co_return co_await async::run_blocking(finish);
}

// The kind refers to `kImageConnectionRule` and does not copy it, so the rule is defined first.
// Both are static, which meets the need of `generate_scene_media` for a kind that outlives it.
const SceneMediaKind kImageKind{.text_within_limit = &image_prompt_within_limit,
                                .input_invalid = kImageTaskInputInvalid,
                                .connection = kImageConnectionRule,
                                .sent_text = &composed_prompt,
                                .task_kind = MediaKind::image,
                                .finish = &finish_image};

} // namespace

asio::awaitable<Result<AssetRevision>>
generate_scene_image(std::string job_id, std::string project_id, std::string scene_id,
                     std::string provider_id, std::string prompt, AiServiceEnvironment environment,
                     MediaGenerationSettings settings) {
  // Not a coroutine itself: every argument is moved into the order, which `generate_scene_media`
  // takes by value and keeps for its whole run. Nothing here has to outlive the call. The voice
  // stays empty, as no image reader uses it.
  return generate_scene_media(kImageKind, {.job_id = std::move(job_id),
                                           .project_id = std::move(project_id),
                                           .scene_id = std::move(scene_id),
                                           .provider_id = std::move(provider_id),
                                           .text = std::move(prompt),
                                           .voice = {},
                                           .environment = std::move(environment),
                                           .settings = std::move(settings)});
}

} // namespace kavro::ai
