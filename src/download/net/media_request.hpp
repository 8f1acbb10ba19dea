#pragma once

// The one way the downloader and the resolver reach the network. A link is fetched only when
// it is http or https without credentials, not the program's own cloud service and not a local
// or private name or address; every hop resolves its name itself, keeps only public addresses
// and pins the connection to them; redirects are followed by hand, each target checked again.
// A proxy comes only from the four environment variables of the scheme; proxy texts are never
// logged.

#include "core/http/header.hpp"
#include "core/http/resolver.hpp"
#include "core/result.hpp"
#include "core/url/ip_address.hpp"
#include "core/url/url.hpp"
#include "download/net/detail/request_headers.hpp"
#include "download/net/media_response.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::download {

inline constexpr std::size_t kMaxLinkBytes = 8192;
inline constexpr int kMaxRequestsPerCall = 6;

inline constexpr std::string_view kLinkTooLong = "链接过长";
inline constexpr std::string_view kLinkInvalid = "链接无效，请输入完整 http/https 地址";
inline constexpr std::string_view kSchemeOrCredentials = "链接协议或凭据不受支持";
inline constexpr std::string_view kLinkWithoutHost = "链接没有主机";
inline constexpr std::string_view kCloudServiceTarget = "不能使用 Kavro 业务服务器作为下载目标";
inline constexpr std::string_view kLocalTarget = "不能访问本机或内网地址";
inline constexpr std::string_view kTooManyRedirects = "链接跳转次数过多";
inline constexpr std::string_view kHopHostInvalid = "链接主机无效";
inline constexpr std::string_view kHopPortInvalid = "链接端口无效";
inline constexpr std::string_view kLookupTimedOut = "网络解析超时";
inline constexpr std::string_view kLookupFailed = "无法解析链接域名";
inline constexpr std::string_view kUrlBlocked = "URL_BLOCKED";
inline constexpr std::string_view kProxyUnparsable = "PROXY_ERROR: 网络代理地址无效";
inline constexpr std::string_view kProxySchemeUnsupported = "PROXY_ERROR: 不支持该网络代理协议";
inline constexpr std::string_view kProxyRefused = "PROXY_ERROR: 网络代理配置无效";
inline constexpr std::string_view kClientUnbuildable = "无法创建下载连接";
inline constexpr std::string_view kConnectionFailed = "网络连接失败或超时";
inline constexpr std::string_view kRedirectInvalid = "链接跳转无效";
inline constexpr std::string_view kAccessDenied =
    "该内容当前无法直接下载，请确认你拥有访问和保存权限";
inline constexpr std::string_view kMediaNotFound = "视频不存在或已删除";
inline constexpr std::string_view kHeadRefused = "媒体服务不支持HEAD";
inline constexpr std::string_view kRateLimited = "平台请求繁忙，请稍后重试";
inline constexpr std::string_view kServiceUnavailable = "下载服务暂时不可用";

// The environment as the proxy rule reads it: the value of a variable, none when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> read_process_environment(const std::string& name);

struct NetworkSettings {
  const http::Resolver* resolver = &http::system_resolver();
  std::chrono::milliseconds lookup_limit{10000};
  std::chrono::milliseconds connect_limit{10000};
  // Waiting for the answer head, and any pause between two pieces of the body.
  std::chrono::milliseconds read_limit{30000};
  // CA certificates to verify against instead of the system store.
  std::optional<std::filesystem::path> ca_file;
  // The program's own cloud service, never a download target; empty: the built-in profile's.
  std::optional<std::string> cloud_server_url;
  EnvironmentReader environment = read_process_environment;
  // The headers registered for media URLs, the service's; none: no URL has any.
  RequestHeaderRegistry* registry = nullptr;
  // The largest piece curl hands over at once, and so what a kill can lose.
  long buffer_size = 512 * 1024;
};

struct MediaRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> range;
  std::optional<std::string> validator;
};

Result<url::Url> validate_download_url(std::string_view link,
                                       const std::optional<std::string>& cloud_server_url = {});
bool host_matches_domain(std::string_view host, std::string_view domain);
// The addresses to connect to: 2002::/16 and 2001:0::/32 dropped, any other non-public address
// refuses the whole lookup.
Result<std::vector<url::IpAddress>>
require_public_addresses(const std::vector<url::IpAddress>& addresses);
std::optional<std::string> read_system_proxy(std::string_view scheme,
                                             const EnvironmentReader& environment);
// The proxy URL for the HTTP client.
Result<url::Url> parse_proxy_setting(std::string_view text);
std::string_view status_error_text(int status);

// The 2xx answer of the last hop, its body still to come, or one sentence.
boost::asio::awaitable<Result<MediaResponse>> send_media_request(MediaRequest request,
                                                                 const NetworkSettings& settings);

// The first value of the header when every byte is a tab or printable ASCII.
std::optional<std::string>
read_header_text(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view name);

// The container word from the content type's substrings or the path's ending.
std::optional<std::string_view> media_format_from_content_type(std::string_view link,
                                                               std::string_view content_type);

} // namespace kavro::download
