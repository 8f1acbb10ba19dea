#pragma once

// One request of a user-described HTTP API ("CUSTOM_HTTP_JSON" connections): the mapping under
// the metadata member "genericHttp" and the values of one generation become exactly one request,
// sent under the AI network policy; the text answer is taken from the reply by the mapping's
// paths. No message quotes the reply, a header value or the key.

#include "ai/records/http_mapping.hpp"
#include "ai/records/provider_profile.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/detail/errors.hpp"
#include "ai/transport/upload_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kMappingMissing = "请配置HTTP请求与响应映射";
inline constexpr std::string_view kMappingShapeInvalid = "HTTP映射结构无效";
inline constexpr std::string_view kMappingUrlInvalid = "接口地址无效";
inline constexpr std::string_view kMappingQueryKeyInvalid = "Query字段无效";
inline constexpr std::string_view kMappingBasicKeyInvalid =
    "Basic认证凭据请使用用户名:密码，并保存在安全凭据字段";
inline constexpr AiMessage kMappingNotText{AiErrorCode::response_schema_unsupported,
                                           "文本模型必须配置文本响应"};
inline constexpr AiMessage kMappingErrorReported{AiErrorCode::upstream_error,
                                                 "服务返回错误，内容已隐藏以保护凭据"};
inline constexpr AiMessage kMappingNoText{AiErrorCode::response_schema_unsupported,
                                          "返回结果不匹配映射"};
// A multipart body is streamed once and never replayed, so any break before the reply's head
// leaves it open whether the provider took the files.
inline constexpr AiMessage kMappingUploadInterrupted{AiErrorCode::network_error,
                                                     "所选文件上传中断，请核对供应商任务后再试"};

struct MappedResponse {
  HttpMapping mapping;
  http::Response response;
};

// "UPSTREAM_ERROR：自定义AI服务返回HTTP " and the status.
std::string mapping_status_error(int status);

// Builds, checks and sends the request; the response has a status from 200 to 299 and its body
// unread. The mapping's upload files are the ones `uploads` authorised.
boost::asio::awaitable<Result<MappedResponse>>
execute_http_mapping(const ProviderProfile& connection, std::string_view api_key,
                     std::string_view model, std::string_view system, std::string_view prompt,
                     UploadRegistry& uploads, const TransportSettings& settings);

// The text answer of a mapping declared as text; never streamed.
boost::asio::awaitable<Result<std::string>>
run_http_mapping_text(const ProviderProfile& connection, std::string_view api_key,
                      std::string_view system, std::string_view prompt, UploadRegistry& uploads,
                      const TransportSettings& settings);

// The answer text of a reply body: an error report at errorPath first, then a non-blank text at
// textPath.
Result<std::string> extract_mapped_text(const HttpMapping& mapping, std::string_view body,
                                        std::string_view content_type);

} // namespace kavro::ai
