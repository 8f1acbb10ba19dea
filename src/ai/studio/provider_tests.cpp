/*
 * Tries a connection's image or speech ability with a real generation and reports the size of the
 * resulting file. test_media_provider resolves the connection, checks the capability, saves a
 * fresh one-scene project, lets the caller's `generate` produce the sample for that scene, and
 * then measures it. The project is saved first because the request names it only by id. Nothing
 * here removes it afterwards, whether the run succeeds or fails.
 */
#include "ai/studio/provider_tests.hpp"

#include "ai/records/ai_project.hpp"
#include "ai/studio/project_locks.hpp"
#include "ai/studio/provider_resolution.hpp"
#include "core/uuid.hpp"
#include "shell/commands/blocking_work.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTestProjectSaveBroke = "保存连接验证项目失败";

} // namespace

// Builds the project as JSON and passes it through the record reader, so it has to meet the
// reader's rules like other input. The same `now` fills both timestamps, which is why it is copied
// while the ids are moved.
Result<AiProject> build_connection_test_project(std::string project_id, std::string scene_id,
                                                std::string now) {
  json::Value scene = {{"id", std::move(scene_id)},
                       {"order", 1},
                       {"durationSeconds", 5},
                       {"visual", std::string(kTestImagePrompt)},
                       {"narration", std::string(kTestSpeechText)},
                       {"subtitle", std::string(kTestSpeechText)}};
  json::Value project = {{"id", std::move(project_id)},
                         {"title", std::string(kTestProjectTitle)},
                         {"brief", "付费能力验证素材保存在本机"},
                         {"topic", "连接验证"},
                         {"audience", ""},
                         {"style", "简洁"},
                         {"aspectRatio", "1:1"},
                         {"createdAt", now},
                         {"updatedAt", now},
                         {"scenes", json::Value::array({std::move(scene)})},
                         {"assistantMessages", json::Value::array()}};
  // The reader's own error is replaced by one fixed message.
  auto read = ai_project_from_value(std::move(project));
  if (!read)
    return fail(kTestProjectNotBuilt);
  return read;
}

// `generate` and `environment` are held by reference across every suspension, so the caller must
// keep both alive until the task has finished.
asio::awaitable<Result<std::string>> test_media_provider(std::string provider_id,
                                                         std::string capability,
                                                         const MediaSampleGeneration& generate,
                                                         const AiServiceEnvironment& environment) {
  // The id is passed as a copy because the generation request needs it again below.
  auto resolved = co_await resolve_enabled_provider_on_pool(provider_id, environment);
  if (!resolved)
    co_return fail(std::move(resolved.error()));
  const auto& capabilities = resolved->profile.capabilities;
  // Both conditions are needed: a profile may list other capabilities that have no media sample,
  // and a known one may not be listed. Refusing here comes before the project is saved, so it
  // leaves nothing on disk.
  if ((capability != "image" && capability != "tts") ||
      std::ranges::find(capabilities, capability) == capabilities.end()) {
    co_return fail(kMediaCapabilityNotConfigured);
  }

  // New ids on each run keep a repeated test from writing into an earlier test's project.
  const std::string project_id = Uuid::new_v4().to_string();
  const std::string scene_id = Uuid::new_v4().to_string();
  auto project =
      build_connection_test_project(project_id, scene_id, now_rfc3339(*environment.clock));
  if (!project)
    co_return fail(std::move(project.error()));
  // The lambda's references stay valid because this coroutine's frame is suspended, not destroyed,
  // while the pool works.
  auto saved = co_await shell::on_blocking_pool(
      kTestProjectSaveBroke, [&] { return save_project_locked(std::move(*project), environment); });
  if (!saved)
    co_return fail(std::move(saved.error()));

  // The check above leaves only two values, so anything other than image is tts.
  const bool image = capability == "image";
  // Carries the connection's id, not the resolved profile or its key. A voice is set only for
  // speech.
  MediaSampleRequest request{.capability = capability,
                             .job_id = Uuid::new_v4().to_string(),
                             .project_id = project_id,
                             .scene_id = scene_id,
                             .provider_id = std::move(provider_id),
                             .text = std::string(image ? kTestImagePrompt : kTestSpeechText),
                             .voice = image ? std::nullopt
                                            : std::optional<std::string>(kTestSpeechVoice)};
  auto revision = co_await generate(std::move(request));
  if (!revision)
    co_return fail(std::move(revision.error()));
  // The revision may hold no usable path; the run then fails although the generation itself
  // returned a result.
  const auto sample = revision->path.path();
  if (!sample)
    co_return fail(kTestSampleNotSaved);
  auto bytes =
      co_await shell::on_blocking_pool(kTestSampleNotSaved, [&sample]() -> Result<std::uintmax_t> {
        // The error_code overload reports a missing file as an error instead of throwing. Success
        // therefore depends on the file being on disk, not just on `generate` returning a
        // revision.
        std::error_code error;
        const auto size = std::filesystem::file_size(*sample, error);
        if (error)
          return fail(kTestSampleNotSaved);
        return size;
      });
  if (!bytes)
    co_return fail(std::move(bytes.error()));
  co_return "真实能力调用成功，已在本机保存 " + std::to_string(*bytes) +
      " 字节验证素材。此请求可能产生供应商费用。";
}

} // namespace kavro::ai
