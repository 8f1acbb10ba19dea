#pragma once

// Which addresses the AI layer may contact at all. Decided by the URL alone (scheme,
// credentials, host) and the connection's two network permissions before any connection is
// made; the client applies the address rule again to every address a name resolves to.

#include "ai/transport/detail/errors.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/url/ip_address.hpp"
#include "core/url/url.hpp"

#include <string>
#include <string_view>

namespace kavro::ai {

struct NetworkPermissions {
  // This machine: "localhost", names under ".localhost" and the loopback addresses.
  bool allow_local_ai = false;
  // The local network: the private ranges, and plain HTTP to host names.
  bool allow_lan_ai = false;

  friend bool operator==(const NetworkPermissions&, const NetworkPermissions&) = default;
};

inline constexpr AiMessage kCredentialsOrSchemeRefused{AiErrorCode::permission_denied,
                                                       "AI地址协议或凭据无效"};
inline constexpr AiMessage kNoHost{AiErrorCode::dns_error, "AI地址没有主机"};
inline constexpr AiMessage kCloudServiceRefused{AiErrorCode::permission_denied,
                                                "卡沃业务服务器不能用作AI服务"};
inline constexpr AiMessage kLocalAiOff{AiErrorCode::permission_denied,
                                       "本机AI服务默认关闭，请明确允许后使用"};
inline constexpr AiMessage kAddressBlocked{AiErrorCode::permission_denied, "AI目标网络地址被阻止"};
inline constexpr AiMessage kHttpsRequired{AiErrorCode::permission_denied,
                                          "公网AI服务必须使用HTTPS"};

inline constexpr std::string_view kInvalidApiBaseUrl = "API 地址无效";
inline constexpr std::string_view kBaseUrlExtrasRefused = "API 地址不能包含凭据、查询或片段";
inline constexpr std::string_view kEndpointNotRelative = "接口必须是同源相对路径";
inline constexpr std::string_view kEndpointUnsafeSegment = "接口路径包含不安全片段";

// The members "allowLocalAi" and "allowLanAi" of a connection's modelMetadata; each true only
// when it is the JSON literal true.
NetworkPermissions read_network_permissions(const json::Value& model_metadata);

bool is_ai_address_allowed(const url::IpAddress& address, NetworkPermissions permissions);
// Whether plain HTTP may be used to a host given as an IP literal (normalised host text).
bool is_plain_http_allowed(std::string_view host, NetworkPermissions permissions);
// Equal without ASCII case, or a subdomain of the cloud host.
bool is_cloud_service_host(std::string_view host, std::string_view cloud_host);

// The policy against the built-in profile's cloud service.
Status check_ai_endpoint_policy(const url::Url& url, NetworkPermissions permissions);
// The same against a given cloud service URL text (one that does not parse or has no host
// disables the cloud-service test).
Status check_ai_endpoint_policy(const url::Url& url, NetworkPermissions permissions,
                                std::string_view cloud_server_url);

// The request URL of a provider's base URL and a protocol's endpoint path: the base trimmed of
// white space, with no credentials, query or fragment; the endpoint a same-origin relative path
// without dot segments or "%"; the base path's tail that the endpoint repeats is joined once.
Result<std::string> validate_api_base_url(std::string_view base_url, std::string_view endpoint);

} // namespace kavro::ai
