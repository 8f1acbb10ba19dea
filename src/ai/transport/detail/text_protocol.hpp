#pragma once

// The wire forms of the built-in text protocols: the relative path, JSON body and key header of
// a chat request, and where each protocol's reply carries its text.

#include "ai/transport/detail/errors.hpp"
#include "core/http/header.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

struct TextRequest {
  // Relative to the connection's base URL, without a leading slash.
  std::string path;
  json::Value body;
  // "Authorization", "x-api-key" or "x-goog-api-key".
  std::string auth_header;
  // The "anthropic-version" header of the Anthropic protocols.
  std::optional<std::string> api_version;
};

inline constexpr AiMessage kNotATextProtocol{AiErrorCode::protocol_mismatch, "不支持此文本协议"};
inline constexpr AiMessage kUnsafeModelId{AiErrorCode::model_not_found, "模型ID包含不安全路径"};
inline constexpr AiMessage kNoReadableText{AiErrorCode::response_schema_unsupported,
                                           "服务没有返回可读取的文本内容"};

Result<TextRequest> build_text_request(std::string_view protocol, std::string_view model,
                                       std::string_view system, std::string_view user);

// The reply text exactly as sent (untrimmed); a text that is only white space is no text.
Result<std::string> extract_reply_text(std::string_view protocol, const json::Value& reply);

// The chat body of the non-streamed "ark" and "openai-compatible" calls: the model, the two chat
// messages and a temperature of 0.7 unless the preset is one that refuses it.
json::Value build_chat_request(const std::optional<std::string>& preset_id, std::string_view model,
                               std::string_view system, std::string_view user);

// The texts of "output_text" parts of an OpenAI responses "output" array.
std::string collect_output_text(const json::Value& output);
// The texts of the "text" blocks of an Anthropic "content" array.
std::string collect_text_blocks(const json::Value& content);
// Every string "text" member of a Gemini "parts" array.
std::string collect_part_texts(const json::Value& parts);

// The headers of a text call: the key (Bearer for "Authorization", bare otherwise) when it is
// not empty, and "anthropic-version" when the protocol has one.
http::Headers text_auth_headers(const TextRequest& request, std::string_view api_key);

} // namespace kavro::ai
