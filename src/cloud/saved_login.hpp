#pragma once

// The operator's saved login session: the front end's session text sealed in user scope, the
// whole of `credentials/saved-login.bin` under the runtime root.

#include "cloud/host_config.hpp"
#include "core/result.hpp"
#include "platform/protect/protect.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::cloud {

inline constexpr std::string_view kSavedLoginRelativePath = "credentials/saved-login.bin";
inline constexpr std::string_view kLoginLengthInvalid = "登录凭据长度无效";
inline constexpr std::string_view kUserProtectFailed = "Windows 登录凭据加密操作失败";
inline constexpr std::string_view kSavedLoginNotUtf8 = "保存的登录凭据无效";

Result<std::filesystem::path> saved_login_path();

// User-scope sealing; the input must be 1 byte to 4 GiB - 1 long.
Result<std::vector<std::uint8_t>>
dpapi_login_credential(std::span<const std::uint8_t> bytes, ProtectDirection direction,
                       const platform::ProtectOptions& protection = {});

// Seals and stores the text through a temporary file and a rename (owner-only), so a failed
// write keeps the previous session. An empty text stores nothing.
[[nodiscard]] Status save_login_session(std::string_view session_json);
// save_login_session by the session file's one writer on the blocking pool, so the sealing and
// the write never hold up the caller's thread; ends once the text is stored, with its error.
[[nodiscard]] boost::asio::awaitable<Status> store_login_session(std::string session_json);
// The text, or none when nothing is saved. A damaged file is reported, never removed.
Result<std::optional<std::string>> load_login_session();
// Removes the file; nothing saved is no error.
[[nodiscard]] Status clear_login_session();

} // namespace kavro::cloud
