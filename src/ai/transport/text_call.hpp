#pragma once

// One text call to a provider over a built-in protocol: the plain call answered with one JSON
// document, or the streamed call answered with server-sent events whose deltas are joined.

#include "ai/transport/client.hpp"
#include "ai/transport/upload_registry.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

// What a text call needs of a resolved connection.
struct TextConnection {
  std::string protocol;
  std::string base_url;
  std::string text_model;
  std::optional<std::string> preset_id;
  json::Value model_metadata;
  // In clear for this call only; empty when the protocol needs none.
  std::string api_key;
};

inline constexpr std::string_view kInvalidBaseUrl = "API地址无效";
inline constexpr std::string_view kInvalidStreamUrl = "接口路径无效";
inline constexpr AiMessage kNotAnEventStream{AiErrorCode::protocol_mismatch, "服务未返回SSE响应"};
inline constexpr AiMessage kStreamBroken{AiErrorCode::network_error, "流式响应中断"};

// A "CUSTOM_HTTP_JSON" connection goes through its HTTP mapping, whose upload files are the ones
// `uploads` authorised. Streams when the protocol is "GEMINI_STREAM_GENERATE_CONTENT" or the
// metadata member "streaming" is true; otherwise the plain call.
boost::asio::awaitable<Result<std::string>>
run_text_call(const TextConnection& connection, std::string_view system, std::string_view user,
              UploadRegistry& uploads, const TransportSettings& settings);

bool is_streaming_connection(const TextConnection& connection);

} // namespace kavro::ai
