/*
 * Builds classified error texts, reads the class back out of them, and maps HTTP statuses and
 * unusable reply bodies onto them. One name table serves both directions: indexed by the enum
 * value when writing and searched when reading, so a text made by AiMessage gives its own class
 * back.
 */
#include "ai/transport/detail/errors.hpp"

#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"

#include <array>
#include <fmt/format.h>

namespace kavro::ai {
namespace {

// The order must match AiErrorCode, whose values are the indexes: timeout is 2 and gives
// "TIMEOUT". An entry added or moved on one side alone would shift the classes after it.
constexpr std::array<std::string_view, 18> kClassNames = {
    "PERMISSION_DENIED",
    "DNS_ERROR",
    "TIMEOUT",
    "NETWORK_ERROR",
    "ENDPOINT_NOT_FOUND",
    "REQUEST_SCHEMA_REJECTED",
    "RESPONSE_SCHEMA_UNSUPPORTED",
    "UPSTREAM_ERROR",
    "HTML_RESPONSE",
    "INVALID_JSON",
    "MODEL_LIST_FORMAT_UNSUPPORTED",
    "MODEL_NOT_FOUND",
    "DOWNLOAD_FAILED",
    "CAPABILITY_UNSUPPORTED",
    "PROTOCOL_MISMATCH",
    "PROTOCOL_NOT_DETECTED",
    "AUTH_FAILED",
    "RATE_LIMITED",
};

constexpr std::string_view kTextStatusSentence = "AI服务返回HTTP ";
constexpr std::string_view kStreamStatusSentence = "流式AI服务返回HTTP ";
constexpr std::size_t kHtmlSniffBytes = 512;

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact and the locale has
// no influence.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

} // namespace

std::string_view ai_error_class_name(AiErrorCode code) {
  return kClassNames[static_cast<std::size_t>(code)];
}

std::string AiMessage::text() const {
  return fmt::format("{}{}{}", ai_error_class_name(code), kClassSeparator, sentence);
}

Error ai_error(const AiMessage& message) {
  return Error(message.text());
}

std::optional<AiErrorCode> ai_error_class(std::string_view text) {
  const std::size_t separator = text.find(kClassSeparator);
  if (separator == std::string_view::npos)
    return std::nullopt;
  // The name must match an entry exactly, case included; an unknown word before the separator
  // gives none.
  const std::string_view name = text.substr(0, separator);
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    if (kClassNames[i] == name)
      return static_cast<AiErrorCode>(i);
  }
  return std::nullopt;
}

std::string text_status_error(int status) {
  AiErrorCode code = AiErrorCode::upstream_error;
  switch (status) {
  case 401:
    code = AiErrorCode::auth_failed;
    break;
  case 403:
    code = AiErrorCode::permission_denied;
    break;
  case 404:
    code = AiErrorCode::endpoint_not_found;
    break;
  case 409:
  case 422:
    code = AiErrorCode::request_schema_rejected;
    break;
  case 429:
    code = AiErrorCode::rate_limited;
    break;
  default:
    break;
  }
  // The sentence ends in "HTTP ", so 404 gives "ENDPOINT_NOT_FOUND：AI服务返回HTTP 404".
  return fmt::format("{}{}", AiMessage{code, kTextStatusSentence}.text(), status);
}

std::string stream_status_error(int status) {
  return fmt::format("{}{}", AiMessage{AiErrorCode::upstream_error, kStreamStatusSentence}.text(),
                     status);
}

Result<json::Value> parse_ai_json_body(std::string_view content_type, std::string_view body) {
  // Cutting before decoding bounds the work on a large body. The cut may split a character, which
  // the lossy decoding tolerates.
  const std::string prefix = lower_ascii(text::trim_start(
      text::decode_utf8_lossy(body.substr(0, std::min(kHtmlSniffBytes, body.size())))));
  // Runs before the parser so that a web page gets its own message instead of the one for invalid
  // JSON. A text/html content type refuses even a body that would parse.
  if (lower_ascii(content_type).find("text/html") != std::string::npos ||
      prefix.starts_with("<html") || prefix.starts_with("<!doctype html")) {
    return ai_fail(kHtmlResponse);
  }
  auto value = json::parse(body);
  if (!value)
    return ai_fail(kInvalidJson);
  return value;
}

} // namespace kavro::ai
