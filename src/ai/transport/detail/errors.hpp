#pragma once

// The error vocabulary of the AI layer: a classified error text is the class name, the
// full-width colon "：" and a fixed Chinese sentence; texts that report an HTTP status end with
// "HTTP " and the decimal status, which is what the front end looks for. No classified text
// ever carries bytes of a provider's reply.

#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kavro::ai {

enum class AiErrorCode {
  permission_denied,
  dns_error,
  timeout,
  network_error,
  endpoint_not_found,
  request_schema_rejected,
  response_schema_unsupported,
  upstream_error,
  html_response,
  invalid_json,
  model_list_format_unsupported,
  model_not_found,
  download_failed,
  capability_unsupported,
  protocol_mismatch,
  protocol_not_detected,
  auth_failed,
  rate_limited,
};

// "PERMISSION_DENIED" and so on.
std::string_view ai_error_class_name(AiErrorCode code);

// The class and the separator that every classified text uses.
inline constexpr std::string_view kClassSeparator = "：";

// One classified message: its class and its fixed sentence.
struct AiMessage {
  AiErrorCode code;
  std::string_view sentence;

  std::string text() const;
};

// The classified text as an Error, ready to be returned.
Error ai_error(const AiMessage& message);
inline std::unexpected<Error> ai_fail(const AiMessage& message) {
  return std::unexpected<Error>(ai_error(message));
}

// The class of a classified text: everything before the first "："; none for a plain text.
std::optional<AiErrorCode> ai_error_class(std::string_view text);

// A non-2xx reply of a non-streamed text call: the class by status (401, 403, 404, 409, 422,
// 429; every other status UPSTREAM_ERROR), "：AI服务返回HTTP " and the status.
std::string text_status_error(int status);
// A non-2xx reply of a streamed text call, whatever the status.
std::string stream_status_error(int status);

inline constexpr AiMessage kHtmlResponse{
    AiErrorCode::html_response, "API地址返回的是网页，不是API响应，请检查Base URL/接口路径。"};
inline constexpr AiMessage kInvalidJson{AiErrorCode::invalid_json, "API响应不是有效JSON"};

// The JSON value of a reply body, refusing web pages: a content type holding "text/html" (any
// case), or a body whose first 512 bytes, lossily decoded and trimmed of leading white space,
// start with "<html" or "<!doctype html" (any case). The content type is the reply's printable
// Content-Type or the empty text.
Result<json::Value> parse_ai_json_body(std::string_view content_type, std::string_view body);

} // namespace kavro::ai
