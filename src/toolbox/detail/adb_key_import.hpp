#pragma once

// Installing an existing ADB key pair for the packaged adb: into the folder where its children
// keep their keys (`profile/.android` of the endpoint, which adb reads as its user folder), with
// timestamped backups of the pair it replaces. The running server is not restarted.

#include "adb/private_adb.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::string_view kKeySizeOrPair = "ADB授权文件大小或配对无效";
inline constexpr std::string_view kPrivateKeyNotText = "adbkey不是有效文本私钥";
inline constexpr std::string_view kPublicKeyNotText = "adbkey.pub不是有效文本公钥";
inline constexpr std::string_view kKeyFormInvalid = "ADB授权文件基本格式无效";
inline constexpr std::string_view kExistingKeyConfirm = "EXISTING_ADB_KEY_CONFIRM_REQUIRED";

// The key folder of `adb`'s endpoint, or the endpoint's error text.
Result<std::filesystem::path> adb_key_folder(adb::PrivateAdb& adb);
Result<std::string> adb_key_location(adb::PrivateAdb& adb);

// The checks before anything on disk is touched, in their order.
Result<void> check_adb_key_pair(const std::vector<std::uint8_t>& private_key,
                                const std::vector<std::uint8_t>& public_key);

// Installs the pair into `folder`; `timestamp` names the backups ("%Y%m%d_%H%M%S").
Result<std::string> install_adb_key_pair(const std::filesystem::path& folder,
                                         const std::vector<std::uint8_t>& private_key,
                                         const std::vector<std::uint8_t>& public_key,
                                         bool replace_existing, const std::string& timestamp);

// Checks the pair and installs it into the key folder of `adb`'s endpoint.
boost::asio::awaitable<Result<std::string>> import_adb_key(adb::PrivateAdb& adb,
                                                           std::vector<std::uint8_t> private_key,
                                                           std::vector<std::uint8_t> public_key,
                                                           bool replace_existing);

} // namespace kavro::toolbox
