#pragma once

// The HTTP client of the AI layer. `build_ai_client` checks a URL against the network policy,
// resolves its host itself within a limit, checks every address, and makes a client that can
// connect to exactly those addresses (the name is pinned; any other socket is refused), so a
// name cannot be re-resolved elsewhere between the check and the connection. Redirects are
// never followed by the client: `send_ai_request` follows them by hand inside the first
// origin, `fetch_ai_media` across origins, each hop through a freshly built and checked client.

#include "ai/transport/detail/errors.hpp"
#include "ai/transport/policy.hpp"
#include "core/http/resolver.hpp"
#include "core/http/session.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {

// What the transport is given rather than reading it from the environment: the limits, an
// extra CA file for verification (tests), and the resolver.
struct TransportSettings {
  std::chrono::milliseconds dns_timeout{10000};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{180000};
  std::optional<std::filesystem::path> ca_file;
  const http::Resolver* resolver = &http::system_resolver();
};

inline constexpr AiMessage kDnsTimeout{AiErrorCode::timeout, "DNS解析超时"};
inline constexpr AiMessage kDnsFailed{AiErrorCode::dns_error, "无法解析AI服务域名"};
inline constexpr AiMessage kResolvedIntoProtectedNetwork{AiErrorCode::permission_denied,
                                                         "AI域名解析到受保护网络"};
inline constexpr AiMessage kClientBuildFailed{AiErrorCode::network_error, "无法创建AI连接"};
inline constexpr AiMessage kRequestTimeout{AiErrorCode::timeout, "AI请求超时"};
inline constexpr AiMessage kConnectionFailed{AiErrorCode::network_error, "AI连接失败"};
inline constexpr AiMessage kRedirectInvalid{AiErrorCode::network_error, "重定向地址无效"};
inline constexpr AiMessage kRedirectMissing{AiErrorCode::network_error, "重定向缺少地址"};
inline constexpr AiMessage kTooManyRedirects{AiErrorCode::network_error, "AI接口重定向过多"};
inline constexpr AiMessage kRedirectLoop{AiErrorCode::network_error, "AI接口重定向循环"};
inline constexpr AiMessage kCrossOriginRedirect{AiErrorCode::permission_denied,
                                                "拒绝向不同来源重定向发送AI凭据或内容"};
inline constexpr AiMessage kMethodChangingRedirect{AiErrorCode::endpoint_not_found,
                                                   "生成接口重定向不保留请求方法，请校对接口地址"};
inline constexpr AiMessage kRequestUnbuildable{AiErrorCode::request_schema_rejected,
                                               "无法构造AI请求"};
inline constexpr AiMessage kRequestNotReplayable{AiErrorCode::request_schema_rejected,
                                                 "此请求不能安全重放"};
inline constexpr AiMessage kMediaConnectionFailed{AiErrorCode::network_error, "媒体连接失败"};
inline constexpr AiMessage kMediaRedirectInvalid{AiErrorCode::network_error, "媒体重定向地址无效"};
inline constexpr AiMessage kMediaRedirectMissing{AiErrorCode::network_error, "媒体重定向地址缺失"};
inline constexpr AiMessage kMediaTooManyRedirects{AiErrorCode::network_error, "媒体重定向过多"};
inline constexpr AiMessage kMediaRedirectLoop{AiErrorCode::network_error, "媒体重定向循环"};

inline constexpr std::string_view kProviderResponseTooLarge = "服务商响应超过 30 MB 限制";
inline constexpr std::string_view kProviderResponseReadFailed = "读取服务商响应失败";

inline constexpr std::uint64_t kTextReplyLimit = 2097152;

// A request ready to send: method, URL, headers in order and a body. Preparing refuses a header
// name that is no token, or a value holding CR, LF, NUL, another control but tab, or DEL,
// since libcurl writes header bytes unchecked and such a header would split the request.
class PreparedRequest {
public:
  static PreparedRequest make(std::string method, url::Url url, http::Headers headers,
                              http::RequestBody body = http::NoBody{});

  bool valid() const { return valid_; }
  const std::string& method() const { return method_; }
  const url::Url& url() const { return url_; }
  const http::Headers& headers() const { return headers_; }
  const http::RequestBody& body() const { return body_; }
  void set_url(url::Url url) { url_ = std::move(url); }

private:
  bool valid_ = false;
  std::string method_;
  url::Url url_;
  http::Headers headers_;
  http::RequestBody body_;
};

// A client for one checked host.
class AiClient {
public:
  // Sends one request with no redirect handling (a 3xx comes back as a reply). Errors are the
  // transfer's kinds; `send` renders them as the AI texts.
  boost::asio::awaitable<std::expected<http::Response, http::TransferError>>
  send_transfer(const PreparedRequest& request);
  boost::asio::awaitable<Result<http::Response>> send(const PreparedRequest& request);

  // The addresses the host was pinned to, in the resolver's order.
  const std::vector<url::IpAddress>& addresses() const { return addresses_; }

private:
  friend boost::asio::awaitable<Result<AiClient>>
  build_ai_client(const url::Url&, NetworkPermissions, const TransportSettings&);
  AiClient(http::Session session, TransportSettings settings)
      : session_(std::move(session)), settings_(std::move(settings)) {}

  http::Session session_;
  TransportSettings settings_;
  std::vector<url::IpAddress> addresses_;
  http::Pinning pinning_;
  std::string proxy_;
};

boost::asio::awaitable<Result<AiClient>> build_ai_client(const url::Url& url,
                                                         NetworkPermissions permissions,
                                                         const TransportSettings& settings);

// Follows redirects inside the origin of the first URL, at most four requests in all; a method
// other than GET only through 307 and 308, which resend it whole. The reply is never a 3xx.
boost::asio::awaitable<Result<http::Response>> send_ai_request(PreparedRequest request,
                                                               NetworkPermissions permissions,
                                                               const TransportSettings& settings);

// A GET of a media URL without headers or body, following redirects to any origin the policy
// allows, at most four requests in all.
boost::asio::awaitable<Result<http::Response>>
fetch_ai_media(url::Url url, NetworkPermissions permissions, const TransportSettings& settings);

bool has_public_address(const std::vector<url::IpAddress>& addresses);

// The whole body, refusing an announced Content-Length above the limit before reading and a
// body that grows past it; a broken or short body is a read failure.
boost::asio::awaitable<Result<std::string>> read_provider_response(http::Response& response,
                                                                   std::uint64_t limit);

} // namespace kavro::ai
