#pragma once

// Proving that a media connection really works: one real, billable image or speech generation
// through the ordinary scene generation, inside a small project of its own that stays on this PC
// like any other, and the size of the sample it saved.

#include "ai/records/ai_project.hpp"
#include "ai/records/asset_revision.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kMediaCapabilityNotConfigured = "此服务未配置所选素材能力";
inline constexpr std::string_view kTestProjectNotBuilt = "无法建立连接验证项目";
inline constexpr std::string_view kTestSampleNotSaved = "测试素材未保存";

inline constexpr std::string_view kTestProjectTitle = "AI 服务连接验证";
inline constexpr std::string_view kTestImagePrompt =
    "A simple blue sphere on plain white background";
inline constexpr std::string_view kTestSpeechText = "连接验证成功。";
inline constexpr std::string_view kTestSpeechVoice = "alloy";

// One scene generation of the test: `capability` "image" with `text` the prompt, or "tts" with
// `text` the speech text and the voice.
struct MediaSampleRequest {
  std::string capability;
  std::string job_id;
  std::string project_id;
  std::string scene_id;
  std::string provider_id;
  std::string text;
  std::optional<std::string> voice;
};

// The scene image or speech generation that makes the sample and records it on the scene.
using MediaSampleGeneration =
    std::function<boost::asio::awaitable<Result<AssetRevision>>(MediaSampleRequest)>;

// The connection test project with its one scene, as the project reader reads it.
Result<AiProject> build_connection_test_project(std::string project_id, std::string scene_id,
                                                std::string now);

// "真实能力调用成功，已在本机保存 N 字节验证素材。此请求可能产生供应商费用。", or the first
// failure's text (the project saved before the generation stays when the generation fails).
boost::asio::awaitable<Result<std::string>>
test_media_provider(std::string provider_id, std::string capability,
                    const MediaSampleGeneration& generate, const AiServiceEnvironment& environment);

} // namespace kavro::ai
