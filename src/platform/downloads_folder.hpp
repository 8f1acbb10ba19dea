#pragma once

// The current user's Downloads folder: XDG_DOWNLOAD_DIR of `$XDG_CONFIG_HOME/user-dirs.dirs`
// (`$HOME/.config` when unset), else `$HOME/Downloads`. `xdg-user-dir` is not asked: it answers
// `$HOME` itself when the folder is not configured.

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::platform {

inline constexpr std::string_view kHomeUnset = "HOME is not set";

// The variables it reads; the process environment by default.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

Result<std::filesystem::path> downloads_folder();
Result<std::filesystem::path> downloads_folder(const EnvironmentLookup& environment);

} // namespace kavro::platform
