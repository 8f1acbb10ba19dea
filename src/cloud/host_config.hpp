#pragma once

// The registered host's configuration, `config/host-config.json` under the runtime root: the
// signaling address, the host id and the host credential sealed in machine scope. Whether this
// PC is a registered host is decided by loading it: no file means not registered.

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "platform/protect/protect.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::cloud {

inline constexpr std::string_view kHostConfigRelativePath = "config/host-config.json";
inline constexpr std::string_view kHostConfigInvalidPrefix = "总部主机配置无效: ";
inline constexpr std::string_view kConfigPathInvalid = "配置路径无效";
inline constexpr std::string_view kHostCredentialCorrupt = "总部主机凭据文件已损坏";
inline constexpr std::string_view kHostCredentialNotUtf8 = "总部主机凭据解密结果无效";
inline constexpr std::string_view kProtectInputLengthInvalid = "DPAPI 输入长度无效";
inline constexpr std::string_view kMachineProtectFailed = "Windows DPAPI 操作失败";

struct HostConfig {
  std::string server_ws;
  std::string host_id;
  // The credential's UTF-8 bytes sealed in machine scope, as standard Base64.
  std::string encrypted_credential;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;

  static constexpr auto json_record =
      json::record("struct HostConfig", json::field("server_ws", &HostConfig::server_ws),
                   json::field("host_id", &HostConfig::host_id),
                   json::field("encrypted_credential", &HostConfig::encrypted_credential));
};

enum class ProtectDirection { protect, unprotect };

// The file under the runtime root, or the runtime root's error text.
Result<std::filesystem::path> host_config_path();

// None when nothing (or a folder) is at `path`.
Result<std::optional<HostConfig>> load_host_config(const std::filesystem::path& path);

// The configuration of the runtime root's file.
Result<std::optional<HostConfig>> load_host_config();

// The pretty two-space JSON in field order, no final newline, owner-only. Written through a
// temporary file and a rename: the registration token behind the credential is spent, so a
// failed write must not destroy the only copy.
[[nodiscard]] Status save_host_config(const HostConfig& config, const std::filesystem::path& path);

// The exact bytes `save_host_config` writes.
std::string host_config_text(const HostConfig& config);

Result<HostConfig> build_host_config(std::string server_ws, std::string host_id,
                                     std::string_view credential,
                                     const platform::ProtectOptions& protection = {});

// The credential in clear: kept in memory only, never written or logged.
Result<std::string> decrypt_host_credential(const HostConfig& config,
                                            const platform::ProtectOptions& protection = {});

// Machine-scope sealing; the input must be 1 byte to 4 GiB - 1 long.
Result<std::vector<std::uint8_t>>
dpapi_host_credential(std::span<const std::uint8_t> bytes, ProtectDirection direction,
                      const platform::ProtectOptions& protection = {});

} // namespace kavro::cloud
