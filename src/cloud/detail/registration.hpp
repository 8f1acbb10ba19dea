#pragma once

// Registering this PC as a host of the cloud service with a registration token: the request,
// the protected configuration it leaves and the restart of the host service.

#include "cloud/cloud_client.hpp"
#include "cloud/host_config.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::cloud {

inline constexpr std::string_view kRegisterPath = "/api/v1/hosts/register";
inline constexpr std::string_view kSiteLabel = "本地机房";
inline constexpr std::string_view kTokenOrNameInvalid = "注册码或本机名称无效";
inline constexpr std::string_view kConnectCentralFailedPrefix = "连接中央服务器失败: ";
inline constexpr std::string_view kRegistrationReplyInvalid = "服务器注册响应无效";
inline constexpr std::size_t kRegistrationTokenMinBytes = 32;

struct RegistrationResponse {
  std::string host_id;
  std::string credential;

  static constexpr auto json_record = json::record(
      "struct RegistrationResponse", json::field("host_id", &RegistrationResponse::host_id),
      json::field("credential", &RegistrationResponse::credential));
};

// 32 bytes of the system's random source as standard Base64 (44 characters), made anew for each
// registration and kept nowhere.
Result<std::string> new_public_key();

// The compact body: location, name, public_key, registration_token (any JSON value).
std::string registration_body(std::string_view name, std::string_view public_key,
                              const json::Value& registration_token);

// "USB 主机注册失败（HTTP n）".
std::string registration_status_text(int status);

// A 20 s limit per request; the other settings are the client's defaults.
CloudClientSettings registration_client_settings();

struct RegistrationOptions {
  CloudClientSettings client = registration_client_settings();
  std::filesystem::path config_path;
  platform::ProtectOptions protection;
  // The built-in profile's server when empty.
  std::string own_server;
};

// Checks the inputs, registers and saves the configuration; the saved configuration on success.
boost::asio::awaitable<Result<HostConfig>> register_host(std::string server_url,
                                                         std::string registration_token,
                                                         std::string host_name,
                                                         RegistrationOptions options);

} // namespace kavro::cloud
