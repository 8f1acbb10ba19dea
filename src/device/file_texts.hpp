#pragma once

// The texts a file on its way to a phone is named with: the time stamp in a pushed file's name
// and a path of this PC as text.

#include <filesystem>
#include <optional>
#include <string>

namespace kavro::device {

enum class TimestampZone { local, utc };
// The current time as "%Y%m%d_%H%M%S" (20250131_142501) in local time or UTC.
std::string compact_timestamp(TimestampZone zone);

// The path as text when it is valid UTF-8.
std::optional<std::string> path_to_str(const std::filesystem::path& path);

} // namespace kavro::device
