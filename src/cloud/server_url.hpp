#pragma once

// Which cloud server address a host command may use: exactly the built-in profile's own server,
// over https, or over http only when that server is on this machine or a private network; and the
// host signaling address derived from an accepted address.

#include "core/result.hpp"
#include "core/url/ip_address.hpp"
#include "core/url/url.hpp"

#include <string>
#include <string_view>

namespace kavro::cloud {

inline constexpr std::string_view kServerUrlInvalid = "服务器地址无效";
inline constexpr std::string_view kForeignServer = "Kavro 只允许使用自己的业务服务器";
inline constexpr std::string_view kSchemeNotHttp = "服务器地址必须使用 HTTP 或 HTTPS";
inline constexpr std::string_view kPublicServerNeedsHttps = "公网服务器必须使用 HTTPS";
inline constexpr std::string_view kSignalingUrlUnavailable = "无法生成信令地址";
inline constexpr std::string_view kHostSignalingPath = "/api/v1/ws/host";

// Trims the text, parses it and checks it against `own_server` (a serialised origin); by default
// the built-in profile's serverUrl.
Result<url::Url> validate_cloud_server_url(std::string_view address);
Result<url::Url> validate_cloud_server_url(std::string_view address, std::string_view own_server);

// ws or wss, the path "/api/v1/ws/host", no query, credentials or fragment. A WebSocket URI has
// no fragment, and a connection to one that kept it would never be made.
Result<std::string> signaling_url_for_server(url::Url server);

// Both texts without their trailing slashes, compared byte for byte.
bool same_url_ignoring_trailing_slash(std::string_view a, std::string_view b);

// The hosts plain http may reach: the rule the host's signaling follows as well.
using url::is_local_network_host;

} // namespace kavro::cloud
