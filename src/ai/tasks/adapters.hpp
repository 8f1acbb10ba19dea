#pragma once

// The video adapter of one provider connection: which request dialect is spoken, against which
// base URL, with which model and network permissions. An adapter is built for one job, test or
// task and dropped with it; it owns its copy of the key and wipes it when destroyed.

#include "ai/records/generic_video_config.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/transport/image_protocol.hpp" // the ratio refusal, shared with images
#include "ai/transport/policy.hpp"
#include "ai/transport/task_auth.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::ai {

inline constexpr std::string_view kVideoProtocolUnsupported = "视频协议尚未实现";
inline constexpr std::string_view kVideoBaseUrlInvalid = "视频服务地址无效";
inline constexpr std::string_view kVideoBaseUrlHasQuery = "服务地址不能带查询参数";
inline constexpr std::string_view kOpenAiBaseUrlHasQuery = "视频服务地址不能包含查询参数";
inline constexpr std::string_view kFalBaseUrlHasQuery = "视频服务地址不能带查询参数";
inline constexpr std::string_view kVideoModelInvalid = "视频模型 ID 无效";
inline constexpr std::string_view kGenericMappingMissing = "缺少通用任务映射";
inline constexpr std::string_view kFalModelUnsupported =
    "当前 fal 视频适配器仅支持 Kling 2.5 Turbo Pro 文生视频模型";
inline constexpr std::string_view kOpenAiRatioUnsupported = "OpenAI 视频接口不支持当前画幅";
inline constexpr std::string_view kOpenAiSecondsUnsupported =
    "OpenAI 视频接口镜头时长需为 4、8 或 12 秒";
inline constexpr std::string_view kFalDurationUnsupported =
    "Kling 2.5 镜头时长只支持 5 秒或 10 秒；请先调整当前镜头时长";

inline constexpr std::string_view kFalKlingModel =
    "fal-ai/kling-video/v2.5-turbo/pro/text-to-video";
inline constexpr std::size_t kMaxVideoModelBytes = 200;

// A key in clear that is overwritten when its holder is destroyed or assigned.
class ApiKey {
public:
  ApiKey() = default;
  explicit ApiKey(std::string text) : text_(std::move(text)) {}
  ApiKey(const ApiKey& other) : text_(other.text_) {}
  ApiKey(ApiKey&& other) noexcept : text_(other.text_) { other.wipe(); }
  ApiKey& operator=(const ApiKey& other);
  ApiKey& operator=(ApiKey&& other) noexcept;
  ~ApiKey() { wipe(); }

  const std::string& text() const { return text_; }

private:
  void wipe() noexcept;
  std::string text_;
};

// The native kind: one of the nine adapter ids below, each with its own task dialect.
struct VideoAdapter {
  std::optional<GenericVideoConfig> config;
  url::Url base_url;
  ApiKey api_key;
  std::string model;
  std::string adapter_id;
  json::Value settings = json::Value::object();
  bool allow_local_ai = false;
  bool allow_lan_ai = false;

  NetworkPermissions permissions() const { return {allow_local_ai, allow_lan_ai}; }
  // What apply_task_auth needs for one request; the copy is the request's own.
  TaskAuth task_auth() const { return {adapter_id, api_key.text(), config}; }
};

// The two hosted services share one shape: base URL, key, model and the permissions.
struct HostedVideoAdapter {
  url::Url base_url;
  ApiKey api_key;
  std::string model;
  bool allow_local_ai = false;
  bool allow_lan_ai = false;

  NetworkPermissions permissions() const { return {allow_local_ai, allow_lan_ai}; }
};

struct OpenAiVideoAdapter : HostedVideoAdapter {};
// Its model is always kFalKlingModel.
struct FalKlingAdapter : HostedVideoAdapter {};

// The user's HTTP JSON mapping: the whole connection, so that later stages run the mapping.
struct CustomHttpJsonBackend {
  ProviderProfile profile;
  ApiKey api_key;
};

using VideoBackend =
    std::variant<OpenAiVideoAdapter, FalKlingAdapter, VideoAdapter, CustomHttpJsonBackend>;

// The boundary and bytes of the OpenAI video form; the caller sets the content type.
struct OpenAiVideoForm {
  std::string boundary;
  std::string body;
};

Result<VideoBackend> video_adapter_for_provider(const ProviderProfile& profile,
                                                std::string api_key);

Result<VideoAdapter> build_video_adapter(std::string_view base_url, std::string api_key,
                                         std::string_view model, std::string_view adapter_id,
                                         std::optional<GenericVideoConfig> config);
// Settings replaced by a copy of the value; each permission true only for the JSON literal true.
VideoAdapter apply_adapter_settings(VideoAdapter adapter, const json::Value& settings);

Result<OpenAiVideoAdapter> build_openai_video_adapter(std::string_view base_url,
                                                      std::string api_key, std::string_view model);
Result<FalKlingAdapter> build_fal_kling_adapter(std::string_view base_url, std::string api_key,
                                                std::string_view model);

Result<OpenAiVideoForm> build_openai_video_request(std::string_view model, std::string_view prompt,
                                                   std::string_view aspect_ratio,
                                                   std::uint32_t seconds);
Result<json::Value> build_fal_kling_request(std::string_view prompt, std::string_view aspect_ratio,
                                            std::uint32_t duration);

// The English framing hint of "16:9", "9:16" or "1:1".
Result<std::string_view> aspect_composition_hint(std::string_view aspect_ratio);
// The prompt, a line feed, "Composition: " and the hint of the ratio.
Result<std::string> compose_video_prompt(std::string_view prompt, std::string_view aspect_ratio);

} // namespace kavro::ai
