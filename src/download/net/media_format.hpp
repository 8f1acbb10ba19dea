#pragma once

#include "core/url/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::download {

// The link's path (no query or fragment) with ASCII letters in lower case.
std::string lower_case_path(const url::Url& link);

// The container word a link's path names: "hls" for ".m3u8", "mp4" for ".mp4" or ".m4v",
// "webm", "mov"; letters compared without case. The answer for an empty content type.
std::optional<std::string_view> media_format_from_url_path(const url::Url& link);

// The path names a media file or a streaming manifest: ".mp4", ".webm", ".mov", ".m4v",
// ".m3u8" or ".mpd", letters compared without case.
bool has_media_path_extension(const url::Url& link);

} // namespace kavro::download
