#pragma once

// How an upload from a viewer is judged and named before anything touches the disk or the phone.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::uint64_t kMaxApkUploadBytes = 1073741824;
inline constexpr std::uint64_t kMaxFileUploadBytes = 536870912;

// Whether a transfer of this kind ("apk", "file", "media"), name and size may go ahead.
bool is_transfer_allowed(std::string_view kind, std::string_view file_name, std::uint64_t size);

// The name unchanged, or none when it could reach outside its folder or holds control characters.
std::optional<std::string> sanitize_transfer_file_name(std::string_view file_name);

// Album names and scanner URIs of media uploads: device/media_names.hpp.

} // namespace kavro::host
