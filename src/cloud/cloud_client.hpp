#pragma once

// The HTTP client of the host's requests to the cloud service: JSON POSTs on one connection
// cache, each request limited as a whole (name look-ups included), the environment's proxy and
// its exclusions honoured, certificates verified against the system store,
// redirects never followed (a 3xx is an answer like any other, so no token or credential goes to
// another origin). Header values are checked before any traffic. No text carries a header value.

#include "core/http/resolver.hpp"
#include "core/http/session.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::cloud {

inline constexpr std::string_view kHeaderValueRefused = "invalid HTTP header value";
inline constexpr std::string_view kRequestTimedOut = "operation timed out";
inline constexpr std::string_view kConnectFailed = "error trying to connect";
inline constexpr std::string_view kAddressRefused = "address not admitted";
inline constexpr std::string_view kTlsFailed = "TLS handshake or certificate verification failed";
inline constexpr std::string_view kSendFailed = "error sending request";
inline constexpr std::string_view kReceiveFailed = "error reading response body";
inline constexpr std::string_view kTransferFailed = "HTTP transfer failed";
inline constexpr std::string_view kDnsFailed = "dns error: failed to lookup address information";
inline constexpr std::string_view kReplyTooLarge = "response body larger than 1 MiB";

// The most of a successful reply's body that is read. The service's replies are a few short
// texts (a host's id and credential, a claimed phone's id and serial, a registration token):
// well under a kilobyte. A body past this is no reply of the service's.
inline constexpr std::size_t kMaxReplyBodyBytes = 1024 * 1024;

struct CloudClientSettings {
  // From connecting to the end of the reply body.
  std::chrono::milliseconds total_timeout{15000};
  // Off: no proxy at all, not even the environment's.
  bool environment_proxy = true;
  // CA certificates to verify against instead of the system store.
  std::optional<std::filesystem::path> ca_file;
  const http::Resolver* resolver = &http::system_resolver();
};

struct CloudReply {
  int status = 0;
  // The body of a 2xx reply; none is read of any other.
  std::string body;
  // Why the body of a 2xx reply could not be read whole, after the status came: the client's
  // text for a broken transfer, or kReplyTooLarge (the body is then left empty).
  std::optional<std::string> body_error;
};

class CloudClient {
public:
  CloudClient(boost::asio::any_io_executor executor, CloudClientSettings settings);

  // Sends the request (a JSON body when given, else an empty one) and reads the reply, its body
  // only when the status is 2xx; the error is the client's text for a request that got no
  // answer.
  boost::asio::awaitable<Result<CloudReply>> post(const url::Url& url, http::Headers headers,
                                                  std::optional<std::string> json_body);

private:
  std::shared_ptr<http::Session> session_;
  CloudClientSettings settings_;
};

} // namespace kavro::cloud
