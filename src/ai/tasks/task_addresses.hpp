#pragma once

// The addresses a task request may go to. A provider's key goes only to an address of the
// connection's own origin (scheme, host and port of its base URL), over HTTPS or plain HTTP to a
// loopback host, with no credentials, query or fragment in the address.

#include "ai/tasks/adapters.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kProviderUrlRefused =
    "视频 URL 必须是 HTTPS，且不能内嵌凭据（本机测试允许回环 HTTP）";
inline constexpr std::string_view kForeignTaskOrigin = "拒绝向不同来源任务地址发送密钥";
inline constexpr std::string_view kTaskPathInvalid = "任务路径无效";
inline constexpr std::string_view kProviderTaskIdInvalid = "供应商任务 ID 无效";
inline constexpr std::string_view kTaskMappingMissing = "缺少任务映射";
inline constexpr std::string_view kTaskAddressInvalid = "任务地址无效";
inline constexpr std::string_view kReturnedTaskUrlInvalid = "供应商任务地址无效";
inline constexpr std::string_view kReturnedTaskUrlForeign =
    "拒绝将视频 API Key 发送到不同来源的任务地址";

struct ProviderTaskUrls {
  url::Url status;
  std::optional<url::Url> cancel;
};

// HTTPS, or plain HTTP to localhost, 127.0.0.1 or [::1] when allowed; no user name or password; a
// host.
Status validate_provider_url(const url::Url& url, bool allow_loopback_http);
// Same origin as the base URL, no query and no fragment (an empty one counts).
bool same_origin_without_extras(const url::Url& url, const url::Url& base_url);
// The last gate before a keyed request leaves.
Status ensure_connection_origin(const VideoAdapter& adapter, const url::Url& url);
Result<url::Url> resolve_task_url(const VideoAdapter& adapter, std::string_view path);
Result<ProviderTaskUrls> provider_task_url(const VideoAdapter& adapter, std::string_view task_id);
// Every "{id}" of a mapping endpoint replaced by the task id.
std::string with_task_id(std::string_view endpoint, std::string_view id);
// "/v1/videos" (or with the id, "/v1/videos/<id>") on the base URL without its "/v1".
Result<url::Url> openai_video_task_url(const OpenAiVideoAdapter& adapter,
                                       std::optional<std::string_view> task_id);
Result<url::Url> accept_returned_task_url(const url::Url& base_url, std::string_view returned);

} // namespace kavro::ai
