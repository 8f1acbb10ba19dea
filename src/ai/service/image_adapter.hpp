#pragma once

// What every image adapter receives for one request, and the steps they share: one POST through
// the run's client, the reply read whole within the adapter's limit before the status is judged,
// and the status message, with or without a redacted excerpt of the reply.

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
inline constexpr std::size_t kReplyExcerptCharacters = 400;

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

struct ImageReply {
  int status = 0;
  std::string body;
};

bool is_success_status(int status);

// Sends `request` through the run's client and reads the whole body within `limit`. No reply at
// all (connection, name, time-out) answers `no_reply`; the reader's own error passes.
boost::asio::awaitable<Result<ImageReply>> send_image_request(AiClient& client,
                                                              const PreparedRequest& request,
                                                              std::uint64_t limit,
                                                              std::string_view no_reply);

// "图片服务 HTTP <status>", and with `body` a full-width colon and the excerpt of the body with the
// key redacted.
std::string image_status_message(int status);
std::string image_status_message(int status, std::string_view body, std::string_view api_key);

// The request URL: the base URL text followed by `path`.
Result<url::Url> image_request_url(std::string_view base_url, std::string_view path);

} // namespace kavro::ai
