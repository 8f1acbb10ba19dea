/*
 * Turns a plain host credential into a stored configuration and back. build_host_config seals the
 * credential and encodes it, save_host_config writes the record as JSON, and loading followed by
 * decrypt_host_credential undoes those steps in reverse order. A loaded configuration still
 * carries the sealed credential; it is opened only on request. No state is kept between calls, and
 * each step hands its failure on as a Result.
 */
#include "cloud/host_config.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"
#include "shell/runtime_root.hpp"

#include <limits>
#include <system_error>

namespace kavro::cloud {

Result<std::filesystem::path> host_config_path() {
  auto root = shell::runtime_root();
  if (!root)
    return fail(std::move(root.error()));
  return *root / kHostConfigRelativePath;
}

Result<std::optional<HostConfig>> load_host_config(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined gives false and ends as
  // no configuration, like a missing file.
  if (!std::filesystem::is_regular_file(path, error))
    return std::optional<HostConfig>();
  auto bytes = fs::read_whole_file(path, {.follow_links = true});
  if (!bytes)
    return fail(std::move(bytes.error()));
  auto config = json::read_record<HostConfig>(*bytes);
  if (!config)
    return fail(std::string(kHostConfigInvalidPrefix) + config.error().message);
  return std::optional<HostConfig>(std::move(*config));
}

Result<std::optional<HostConfig>> load_host_config() {
  auto path = host_config_path();
  if (!path)
    return fail(std::move(path.error()));
  return load_host_config(*path);
}

std::string host_config_text(const HostConfig& config) {
  return json::write_record(config, json::WriteOptions{.layout = json::Layout::pretty});
}

Status save_host_config(const HostConfig& config, const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  // A bare "host-config.json" has an empty parent path and is refused here, while
  // "config/host-config.json" gives "config" and goes on.
  if (folder.empty())
    return fail(kConfigPathInvalid);
  // The atomic save creates the missing folders.
  return fs::save_file_atomically(
      path, host_config_text(config),
      fs::AtomicSaveOptions{.temporary_name = std::nullopt, .owner_only = true});
}

Result<std::vector<std::uint8_t>>
dpapi_host_credential(std::span<const std::uint8_t> bytes, ProtectDirection direction,
                      const platform::ProtectOptions& protection) {
  // DPAPI takes lengths as 32-bit numbers, so 4294967295 bytes still pass and 4294967296 are
  // refused before the platform call.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(kProtectInputLengthInvalid);
  if (direction == ProtectDirection::protect) {
    return platform::protect(bytes, platform::ProtectScope::Machine, kMachineProtectFailed,
                             protection);
  }
  return platform::unprotect(bytes, platform::ProtectScope::Machine, kMachineProtectFailed,
                             protection);
}

Result<HostConfig> build_host_config(std::string server_ws, std::string host_id,
                                     std::string_view credential,
                                     const platform::ProtectOptions& protection) {
  // This only views the characters as bytes, without a copy. An empty credential is turned away by
  // the length check in dpapi_host_credential, so no configuration is built around it.
  const auto* data = reinterpret_cast<const std::uint8_t*>(credential.data());
  auto blob =
      dpapi_host_credential({data, credential.size()}, ProtectDirection::protect, protection);
  if (!blob)
    return fail(std::move(blob.error()));
  return HostConfig{std::move(server_ws), std::move(host_id), text::encode_base64(*blob)};
}

Result<std::string> decrypt_host_credential(const HostConfig& config,
                                            const platform::ProtectOptions& protection) {
  auto blob = text::decode_base64(config.encrypted_credential);
  if (!blob)
    return fail(kHostCredentialCorrupt);
  auto clear = dpapi_host_credential(*blob, ProtectDirection::unprotect, protection);
  if (!clear)
    return fail(std::move(clear.error()));
  std::string credential(clear->begin(), clear->end());
  // build_host_config seals the bytes without checking their encoding, so text that is not UTF-8
  // is first refused here.
  if (!text::is_valid_utf8(credential))
    return fail(kHostCredentialNotUtf8);
  return credential;
}

} // namespace kavro::cloud
