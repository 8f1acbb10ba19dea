#pragma once

// The names media files get in a phone's album and the media scanner's URI of a phone path;
// the viewer file channel, the device toolbox's album push and the render send share them.

#include "core/result.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kavro::device {

// The lowered extensions of the photos and videos a phone's album takes.
inline constexpr std::array<std::string_view, 6> kMediaExtensions = {"jpg",  "jpeg", "png",
                                                                     "webp", "mp4",  "mov"};

inline constexpr std::string_view kUnsupportedMedia = "仅支持 JPG、PNG、WEBP、MP4、MOV";

// A fresh "<uuid v4>_<clean stem>.<lowered extension>" for a JPG, JPEG, PNG, WEBP, MP4 or MOV
// name: characters Windows refuses in names become "_", the stem is cut at 140 bytes, ".." never
// survives, and blanks and dots leave both ends.
Result<std::string> check_media_file_name(std::string_view name);

// The phone path as a file: URI in one single-quoted word for the phone's shell.
std::string build_media_scan_uri(std::string_view path);

} // namespace kavro::device
