#pragma once

// Data protection in user or machine scope: secrets at rest (provider keys, the saved login
// session, the host credential) are sealed into opaque blobs that only this user's key store, or
// this user's key store on this machine, can open again.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kavro::platform {

enum class ProtectScope {
  // Bound to the current user's key: another user's key store cannot open the blob.
  User,
  // Bound to the key and to this machine's identity: a copy on another machine cannot be opened.
  Machine,
};

// Where the keys and the machine identity are found. Empty folders mean the user's configuration
// folder: `$XDG_CONFIG_HOME/kavro`, else `$HOME/.config/kavro`.
struct ProtectOptions {
  std::filesystem::path user_key_folder;
  std::filesystem::path machine_key_folder;
  std::filesystem::path machine_id_path = "/etc/machine-id";
};

// Seals `data` into a fresh blob (a new nonce every call, so equal data gives different blobs).
// The key is created on first use. Every failure gives `failure_text`, and nothing else.
[[nodiscard]] Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data,
                                                        ProtectScope scope,
                                                        std::string_view failure_text,
                                                        const ProtectOptions& options = {});

// Opens a blob made by `protect` in the same scope. A blob of another scope, key or machine, and
// any damaged, truncated or empty blob, gives `failure_text`.
[[nodiscard]] Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                          ProtectScope scope,
                                                          std::string_view failure_text,
                                                          const ProtectOptions& options = {});

} // namespace kavro::platform
