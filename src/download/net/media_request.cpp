#include "download/net/media_request.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/http/session.hpp"
#include "core/text/utf8.hpp"
#include "download/net/media_format.hpp"
#include "shell/runtime_profile.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

namespace kavro::download {
namespace {

namespace asio = boost::asio;

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool is_local_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

// 6to4 and Teredo addresses lead to some IPv4 host that cannot be judged from here.
bool is_tunnel_address(const url::IpAddress& address) {
  const auto* v6 = std::get_if<url::Ipv6Address>(&address);
  return v6 != nullptr && ((*v6)[0] == 0x2002 || ((*v6)[0] == 0x2001 && (*v6)[1] == 0));
}

std::string cloud_url_text(const std::optional<std::string>& configured) {
  return configured ? *configured : shell::built_in_runtime_profile().server_url;
}

asio::awaitable<http::ResolveResult> resolve_name(std::string_view host, std::uint16_t port,
                                                  const NetworkSettings& settings) {
  if (const auto literal = url::parse_ip_literal(host))
    co_return std::vector<url::IpAddress>{*literal};
  co_return co_await settings.resolver->resolve(std::string(host), port, settings.lookup_limit);
}

std::string lookup_failure(http::ResolveFailure failure) {
  return std::string(failure == http::ResolveFailure::timed_out ? kLookupTimedOut : kLookupFailed);
}

// curl looks a name up with and without its trailing dot; both lead to the checked list.
void pin_name(http::Pinning& pinning, const url::Url& target, std::string_view host,
              std::uint16_t port, const std::vector<url::IpAddress>& addresses) {
  if (target.host_kind() != url::HostKind::Domain)
    return;
  pinning.resolve.push_back(http::resolve_entry(host, port, addresses));
  std::string_view bare = host;
  while (bare.ends_with('.'))
    bare.remove_suffix(1);
  if (bare.size() != host.size() && !bare.empty())
    pinning.resolve.push_back(http::resolve_entry(bare, port, addresses));
}

struct Hop {
  http::Pinning pinning;
  std::string proxy; // "" = none
};

// Resolves, checks and pins one hop's target, and its proxy when the environment names one.
asio::awaitable<Result<Hop>> prepare_hop(const url::Url& current, const NetworkSettings& settings) {
  if (!current.has_host())
    co_return fail(kHopHostInvalid);
  const std::string host(without_brackets(current.host()));
  const auto port = current.port_or_default();
  if (!port)
    co_return fail(kHopPortInvalid);
  auto resolved = co_await resolve_name(host, *port, settings);
  if (!resolved)
    co_return fail(lookup_failure(resolved.error()));
  auto addresses = require_public_addresses(*resolved);
  if (!addresses)
    co_return fail(addresses.error());
  Hop hop;
  hop.pinning.admitted = *addresses;
  pin_name(hop.pinning, current, host, *port, *addresses);
  const auto proxy_text = read_system_proxy(current.scheme(), settings.environment);
  if (!proxy_text)
    co_return hop;
  auto proxy = parse_proxy_setting(*proxy_text);
  if (!proxy)
    co_return fail(proxy.error());
  // Through a proxy the only socket opened is to the proxy, which resolves the target itself;
  // the proxy is the operator's choice and is not held to the public-address rule.
  const std::string proxy_host(without_brackets(proxy->host()));
  const std::uint16_t proxy_port = proxy->port().value_or(1080);
  auto proxy_addresses = co_await resolve_name(proxy_host, proxy_port, settings);
  if (!proxy_addresses || proxy_addresses->empty())
    co_return fail(kProxyRefused);
  pin_name(hop.pinning, *proxy, proxy_host, proxy_port, *proxy_addresses);
  hop.pinning.admitted.insert(hop.pinning.admitted.end(), proxy_addresses->begin(),
                              proxy_addresses->end());
  hop.proxy = proxy->href();
  co_return hop;
}

// The body straight from the transfer: each piece is taken where it is used, and the reader's
// spent piece goes back to the transfer for the next one, so the whole body passes through two
// buffers and no task of its own.
class TransferBody final : public MediaBody {
public:
  TransferBody(http::Response response, std::chrono::milliseconds read_limit)
      : response_(std::move(response)), read_limit_(read_limit) {}

  asio::awaitable<Result<bool>> read(std::string& piece) override {
    if (!broken_) {
      auto next = co_await async::timeout(read_limit_, response_.next_chunk(piece));
      if (next && *next)
        co_return **next;
      broken_ = true;
    }
    co_return fail(kConnectionFailed);
  }

private:
  http::Response response_;
  std::chrono::milliseconds read_limit_;
  bool broken_ = false;
};

std::vector<std::pair<std::string, std::string>> header_pairs(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(headers.size());
  for (const http::Header& header : headers)
    pairs.emplace_back(header.name, header.value);
  return pairs;
}

} // namespace

std::optional<std::string> read_process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

Result<url::Url> validate_download_url(std::string_view link,
                                       const std::optional<std::string>& cloud_server_url) {
  if (link.size() > kMaxLinkBytes)
    return fail(kLinkTooLong);
  auto parsed = url::Url::parse(text::trim(link));
  if (!parsed)
    return fail(kLinkInvalid);
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->username().empty() ||
      !parsed->password().empty())
    return fail(kSchemeOrCredentials);
  if (!parsed->has_host())
    return fail(kLinkWithoutHost);
  std::string_view host = parsed->host();
  while (host.ends_with('.'))
    host.remove_suffix(1);
  if (const auto cloud = url::Url::parse(cloud_url_text(cloud_server_url));
      cloud && cloud->has_host() && host_matches_domain(host, cloud->host()))
    return fail(kCloudServiceTarget);
  if (is_local_name(host) || host.find_first_of(".:") == std::string_view::npos)
    return fail(kLocalTarget);
  if (const auto literal = url::parse_ip_literal(without_brackets(host));
      literal && !url::is_global_ip_address(*literal))
    return fail(kLocalTarget);
  return parsed;
}

Result<std::vector<url::IpAddress>>
require_public_addresses(const std::vector<url::IpAddress>& addresses) {
  std::vector<url::IpAddress> kept;
  for (const url::IpAddress& address : addresses) {
    if (is_tunnel_address(address))
      continue;
    if (!url::is_global_ip_address(address))
      return fail(kUrlBlocked);
    kept.push_back(address);
  }
  if (kept.empty())
    return fail(kUrlBlocked);
  return kept;
}

std::optional<std::string> read_system_proxy(std::string_view scheme,
                                             const EnvironmentReader& environment) {
  std::string upper(scheme);
  for (char& c : upper)
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string names[] = {std::string(scheme) + "_proxy", upper + "_PROXY", "all_proxy",
                               "ALL_PROXY"};
  for (const std::string& name : names) {
    auto value = environment(name);
    if (!value || !text::is_valid_utf8(*value))
      continue;
    if (value->empty())
      return std::nullopt;
    return value;
  }
  // The desktop's own proxy settings have no counterpart here: none is used.
  return std::nullopt;
}

Result<url::Url> parse_proxy_setting(std::string_view text) {
  const std::string full = text.find("://") != std::string_view::npos
                               ? std::string(text)
                               : "http://" + std::string(text);
  auto parsed = url::Url::parse(full);
  if (!parsed)
    return fail(kProxyUnparsable);
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host())
    return fail(kProxySchemeUnsupported);
  return parsed;
}

std::string_view status_error_text(int status) {
  switch (status) {
  case 401:
  case 403:
    return kAccessDenied;
  case 404:
    return kMediaNotFound;
  case 405:
    return kHeadRefused;
  case 429:
    return kRateLimited;
  default:
    return kServiceUnavailable;
  }
}

asio::awaitable<Result<MediaResponse>> send_media_request(MediaRequest request,
                                                          const NetworkSettings& settings) {
  const Result<http::Headers> registered = settings.registry != nullptr
                                               ? settings.registry->lookup(request.url)
                                               : Result<http::Headers>(http::Headers());
  if (!registered)
    co_return fail(registered.error());
  auto checked = validate_download_url(request.url, settings.cloud_server_url);
  if (!checked)
    co_return fail(checked.error());
  url::Url current = std::move(*checked);
  http::Headers headers = {{"Accept-Encoding", "identity"}};
  headers.insert(headers.end(), registered->begin(), registered->end());
  if (request.range)
    headers.push_back({"Range", *request.range});
  if (request.validator)
    headers.push_back({"If-Range", *request.validator});
  for (int count = 1;; ++count) {
    if (count > kMaxRequestsPerCall)
      co_return fail(kTooManyRedirects);
    auto hop = co_await prepare_hop(current, settings);
    if (!hop)
      co_return fail(hop.error());
    for (const http::Header& header : headers) {
      if (!http::is_header_name(header.name) || !http::is_safe_header_value(header.value))
        co_return fail(kConnectionFailed);
    }
    http::TransferOptions options;
    options.method = request.method;
    options.url = current.href();
    options.headers = headers;
    options.pinning = std::move(hop->pinning);
    options.proxy = std::move(hop->proxy);
    options.no_proxy = "";
    options.connect_timeout = settings.connect_limit;
    // The body may take as long as it keeps coming: the read limit below bounds each wait.
    options.total_timeout = std::nullopt;
    options.ca_file = settings.ca_file;
    options.buffer_size = settings.buffer_size;
    options.fresh_connection = true;
    http::Session session(co_await asio::this_coro::executor);
    auto sent = co_await async::timeout(settings.connect_limit + settings.read_limit,
                                        session.send(std::move(options)));
    if (!sent || !*sent) {
      if (sent && sent->error() == http::TransferError::address_refused)
        co_return fail(kUrlBlocked);
      co_return fail(kConnectionFailed);
    }
    http::Response response = std::move(**sent);
    const int status = response.status();
    if (status >= 200 && status <= 299) {
      MediaResponse answer;
      answer.status = static_cast<std::uint16_t>(status);
      answer.headers = header_pairs(response.headers());
      answer.url = current.href();
      answer.body = std::make_unique<TransferBody>(std::move(response), settings.read_limit);
      co_return answer;
    }
    if (status < 300 || status > 399)
      co_return fail(std::string(status_error_text(status)));
    const auto location = read_header_text(header_pairs(response.headers()), "location");
    if (!location)
      co_return fail(kRedirectInvalid);
    auto joined = current.join(*location);
    if (!joined)
      co_return fail(kRedirectInvalid);
    auto next = validate_download_url(joined->href(), settings.cloud_server_url);
    if (!next)
      co_return fail(next.error());
    current = std::move(*next);
  }
}

std::optional<std::string>
read_header_text(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (field.size() != name.size())
      continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = field[i];
      same = ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
    }
    if (!same)
      continue;
    if (!http::is_printable_header_value(value))
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> media_format_from_content_type(std::string_view link,
                                                               std::string_view content_type) {
  const auto parsed = url::Url::parse(link);
  if (!parsed)
    return std::nullopt;
  const std::string path = lower_case_path(*parsed);
  const auto has = [&](std::string_view word) {
    return content_type.find(word) != std::string_view::npos;
  };
  if (has("mpegurl") || path.ends_with(".m3u8"))
    return "hls";
  if (has("video/mp4") || path.ends_with(".mp4") || path.ends_with(".m4v"))
    return "mp4";
  if (has("video/webm") || path.ends_with(".webm"))
    return "webm";
  if (has("video/quicktime") || path.ends_with(".mov"))
    return "mov";
  return std::nullopt;
}

} // namespace kavro::download
