/*
 * Sends AI requests and media downloads through clients that are each bound to one host whose
 * addresses were checked first. Both redirect loops take the same path: record the URL, build a
 * client for it, send once, then return a non-redirect reply or judge its Location and go round
 * again. A redirect target meets the endpoint policy in the loop and once more when its client is
 * built, where its resolved addresses are judged too. State kept across hops is local to each
 * call, so separate calls share no redirect history.
 */
#include "ai/transport/client.hpp"

#include "core/http/bounded_body.hpp"
#include "core/http/pinning.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <set>
#include <variant>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// Counts requests, not redirects: three redirects can be followed, and a fourth ends the call.
constexpr int kMaxRequests = 4;

// Strips any run of brackets from both ends, so "[::1]" becomes "::1" and a text of brackets alone
// becomes empty. The result is a view into the caller's text.
std::string_view without_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']'))
    host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']'))
    host.remove_suffix(1);
  return host;
}

// The whole 3xx range counts, so a 304 without a Location ends as a missing redirect address, not
// as a reply.
bool is_redirect(int status) {
  return status >= 300 && status <= 399;
}

asio::awaitable<http::ResolveResult> resolve_host(std::string_view host, std::uint16_t port,
                                                  const TransportSettings& settings) {
  co_return co_await http::resolve_host(host, port, *settings.resolver, settings.dns_timeout);
}

std::optional<std::string_view> location_of(const http::Response& response) {
  const auto location = http::find_header(response.headers(), "Location");
  // A Location with unprintable bytes is treated as absent, so the caller reports it as missing
  // rather than invalid.
  if (!location || !http::is_printable_header_value(*location))
    return std::nullopt;
  return location;
}

} // namespace

PreparedRequest PreparedRequest::make(std::string method, url::Url url, http::Headers headers,
                                      http::RequestBody body) {
  PreparedRequest request;
  // An HTTP method is a token like a header name, so the same check serves both. Building never
  // fails here; the outcome is kept in valid_ for the senders to test.
  request.valid_ = http::is_header_name(method);
  for (const http::Header& header : headers) {
    request.valid_ = request.valid_ && http::is_header_name(header.name) &&
                     http::is_safe_header_value(header.value);
  }
  request.method_ = std::move(method);
  request.url_ = std::move(url);
  request.headers_ = std::move(headers);
  request.body_ = std::move(body);
  return request;
}

// One public address among private ones is enough; an empty list gives false.
bool has_public_address(const std::vector<url::IpAddress>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(), [](const url::IpAddress& address) {
    return url::is_global_ip_address(address);
  });
}

asio::awaitable<Result<AiClient>> build_ai_client(const url::Url& url,
                                                  NetworkPermissions permissions,
                                                  const TransportSettings& settings) {
  if (auto status = check_ai_endpoint_policy(url, permissions); !status)
    co_return std::unexpected(std::move(status.error()));
  // A copy held by this coroutine, so the view handed to resolve_host stays valid while the lookup
  // is suspended.
  const std::string host(without_brackets(url.host()));
  const std::uint16_t port = url.port_or_default().value_or(url.scheme() == "https" ? 443 : 80);
  auto resolved = co_await resolve_host(host, port, settings);
  if (!resolved) {
    co_return ai_fail(resolved.error() == http::ResolveFailure::timed_out ? kDnsTimeout
                                                                          : kDnsFailed);
  }
  // One refused address rejects the whole host, even when the others are allowed. Emptiness needs
  // its own test because any_of over an empty list is false and would let the host through.
  if (resolved->empty() ||
      std::any_of(resolved->begin(), resolved->end(), [&](const url::IpAddress& address) {
        return !is_ai_address_allowed(address, permissions);
      })) {
    co_return ai_fail(kResolvedIntoProtectedNetwork);
  }
  // Judged on the resolved addresses, since a host name alone does not show where it leads: plain
  // http goes on only when none of them is public.
  if (url.scheme() == "http" && has_public_address(*resolved))
    co_return ai_fail(kHttpsRequired);

  AiClient client(http::Session(co_await asio::this_coro::executor), settings);
  // The list is moved first and pinned from its new place; resolved must not be read after this.
  client.addresses_ = std::move(*resolved);
  http::pin_host(client.pinning_, url, client.addresses_);
  client.proxy_ = http::environment_proxy(url.scheme());
  // A proxy is another host to connect to, so it has to be admitted to the same pinning as the
  // target. An empty proxy text means a direct connection and skips this.
  if (!client.proxy_.empty() &&
      !co_await http::admit_proxy(client.pinning_, client.proxy_, *settings.resolver,
                                  settings.dns_timeout)) {
    co_return ai_fail(kClientBuildFailed);
  }
  co_return std::move(client);
}

asio::awaitable<std::expected<http::Response, http::TransferError>>
AiClient::send_transfer(const PreparedRequest& request) {
  http::TransferOptions options;
  options.method = request.method();
  options.url = request.url().href();
  options.headers = request.headers();
  // A request without a body matches neither branch and leaves options.body at its default.
  if (const auto* bytes = std::get_if<std::string>(&request.body()))
    options.body = *bytes;
  else if (const auto* source = std::get_if<std::shared_ptr<http::BodySource>>(&request.body()))
    options.body = *source;
  options.pinning = pinning_;
  options.proxy = proxy_;
  options.connect_timeout = settings_.connect_timeout;
  options.total_timeout = settings_.total_timeout;
  options.ca_file = settings_.ca_file;
  options.fresh_connection = true;
  co_return co_await session_.send(std::move(options));
}

asio::awaitable<Result<http::Response>> AiClient::send(const PreparedRequest& request) {
  if (!request.valid())
    co_return ai_fail(kRequestUnbuildable);
  auto response = co_await send_transfer(request);
  if (!response) {
    co_return ai_fail(response.error() == http::TransferError::timed_out ? kRequestTimeout
                                                                         : kConnectionFailed);
  }
  co_return std::move(*response);
}

asio::awaitable<Result<http::Response>> send_ai_request(PreparedRequest request,
                                                        NetworkPermissions permissions,
                                                        const TransportSettings& settings) {
  // Tested ahead of the loop so that an unbuildable request costs no DNS lookup.
  if (!request.valid())
    co_return ai_fail(kRequestUnbuildable);
  // Taken from the first URL before set_url can change it; each target is compared with this, not
  // with the previous hop.
  const std::string origin = request.url().origin();
  std::set<std::string> visited;
  for (int count = 1;; ++count) {
    // A URL seen before stops the call before another lookup or send: A to B to A fails at the
    // start of the third round.
    if (!visited.insert(request.url().href()).second)
      co_return ai_fail(kRedirectLoop);
    auto client = co_await build_ai_client(request.url(), permissions, settings);
    if (!client)
      co_return std::unexpected(std::move(client.error()));
    // A body held as a BodySource is refused before the first send, whether or not a redirect
    // would follow. Policy and DNS errors are reported ahead of this one because the client is
    // built first.
    if (std::holds_alternative<std::shared_ptr<http::BodySource>>(request.body()))
      co_return ai_fail(kRequestNotReplayable);
    auto response = co_await client->send(request);
    if (!response)
      co_return response;
    if (!is_redirect(response->status()))
      co_return response;
    const auto location = location_of(*response);
    if (!location)
      co_return ai_fail(kRedirectMissing);
    // Relative targets resolve against the current hop: from "/v1/chat", a Location of "models"
    // leads to "/v1/models".
    auto next = request.url().join(*location);
    if (!next)
      co_return ai_fail(kRedirectInvalid);
    if (auto status = check_ai_endpoint_policy(*next, permissions); !status)
      co_return std::unexpected(std::move(status.error()));
    if (next->origin() != origin)
      co_return ai_fail(kCrossOriginRedirect);
    // A POST answered with 302 stops here, while 307 and 308 go on with the same method, headers
    // and body, as only the URL is replaced below.
    if (request.method() != "GET" && response->status() != 307 && response->status() != 308)
      co_return ai_fail(kMethodChangingRedirect);
    // Tested last, so a fourth redirect to another origin is reported as cross-origin, not as too
    // many.
    if (count == kMaxRequests)
      co_return ai_fail(kTooManyRedirects);
    request.set_url(std::move(*next));
  }
}

// No origin comparison is needed here because the request carries no headers or body that belong
// to the first origin.
asio::awaitable<Result<http::Response>> fetch_ai_media(url::Url url, NetworkPermissions permissions,
                                                       const TransportSettings& settings) {
  std::set<std::string> visited;
  for (int count = 1;; ++count) {
    if (!visited.insert(url.href()).second)
      co_return ai_fail(kMediaRedirectLoop);
    auto client = co_await build_ai_client(url, permissions, settings);
    if (!client)
      co_return std::unexpected(std::move(client.error()));
    // Calls send_transfer directly so that a failure, a timeout included, gets the media text. The
    // temporary request lives until the awaited expression ends, which keeps the reference to it
    // valid.
    auto response = co_await client->send_transfer(PreparedRequest::make("GET", url, {}));
    if (!response)
      co_return ai_fail(kMediaConnectionFailed);
    if (!is_redirect(response->status()))
      co_return std::move(*response);
    const auto location = location_of(*response);
    if (!location)
      co_return ai_fail(kMediaRedirectMissing);
    auto next = url.join(*location);
    if (!next)
      co_return ai_fail(kMediaRedirectInvalid);
    if (auto status = check_ai_endpoint_policy(*next, permissions); !status)
      co_return std::unexpected(std::move(status.error()));
    if (count == kMaxRequests)
      co_return ai_fail(kMediaTooManyRedirects);
    url = std::move(*next);
  }
}

asio::awaitable<Result<std::string>> read_provider_response(http::Response& response,
                                                            std::uint64_t limit) {
  auto body = co_await http::read_body_up_to(response, limit);
  // These texts go through fail without a class prefix, so ai_error_class finds no class in them.
  if (!body)
    co_return fail(std::holds_alternative<http::BodyTooLarge>(body.error())
                       ? kProviderResponseTooLarge
                       : kProviderResponseReadFailed);
  co_return std::move(*body);
}

} // namespace kavro::ai
