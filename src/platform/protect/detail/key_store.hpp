#pragma once

// The master keys of data protection on disk. Internal to platform/protect.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <openssl/crypto.h>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::platform::protect_detail {

// Fixed-size key material that is wiped when it goes out of scope; never copied.
template <std::size_t Size> class SecretBytes {
public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return Size; }
  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

private:
  std::array<std::uint8_t, Size> bytes_{};
};

inline constexpr std::size_t master_key_size = 32;
using MasterKey = SecretBytes<master_key_size>;

// `$XDG_CONFIG_HOME/kavro` when that is an absolute path, else `$HOME/.config/kavro`; nothing
// when neither is usable.
std::optional<std::filesystem::path> default_key_folder();

enum class KeyUse {
  // Sealing: the folder (0700) and a random key (0600) are created on first use.
  CreateIfMissing,
  // Opening: without a key there is nothing a blob could have been sealed with.
  ExistingOnly,
};

// Reads the key `file_name` in `folder` into `key`. Concurrent first users, threads or processes,
// all end with the one key that was published first. Refuses a folder that another user owns or
// that group or others may write, a key file that another user owns or that group or others may
// read or write, a link in place of the key file, and a key file of the wrong size.
[[nodiscard]] bool load_master_key(const std::filesystem::path& folder, std::string_view file_name,
                                   KeyUse use, MasterKey& key);

// The machine's identity: the file's text without surrounding white space; nothing when the file
// cannot be read or holds no identity.
std::optional<std::string> read_machine_id(const std::filesystem::path& path);

} // namespace kavro::platform::protect_detail
