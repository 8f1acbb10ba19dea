#pragma once

// What every image adapter receives for one request, the request URL on the base URL and the
// status message of a refused request.

#include "ai/media/detail/provider_reply.hpp"
#include "ai/transport/client.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::uint64_t kImageReplyLimit = 31'457'280;
inline constexpr std::uint64_t kLargeImageReplyLimit = 36'700'160;

// All read only; the caller keeps them alive for the adapter's whole run.
struct ImageAdapterRequest {
  // The provider's base URL without trailing "/", as text and parsed.
  std::string_view base_url;
  const url::Url& parsed_base_url;
  // Built for the base URL with the connection's two network permissions.
  AiClient& client;
  std::string_view api_key;
  // As stored, untrimmed.
  std::string_view model;
  const json::Value& model_metadata;
  std::string_view prompt;
  std::string_view ratio;
  const TransportSettings& transport;
};

// "图片服务 HTTP <status>", and with `body` a full-width colon and the body's redacted excerpt.
std::string image_status_message(int status);
std::string image_status_message(int status, std::string_view body, std::string_view api_key);

// Sends a request whose reply is JSON: no reply answers `no_reply`; a refusal the status message
// with the reply's excerpt; a reply that is no JSON `not_json`.
boost::asio::awaitable<Result<json::Value>> request_image_json(const ImageAdapterRequest& request,
                                                               const PreparedRequest& prepared,
                                                               std::string_view no_reply,
                                                               std::string_view not_json);

// The base URL text followed by `path`.
Result<url::Url> image_request_url(std::string_view base_url, std::string_view path);

} // namespace kavro::ai
