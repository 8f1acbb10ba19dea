#pragma once

#include "core/url/url.hpp"

#include <optional>
#include <string_view>

namespace kavro::download {

// The container word a link's path names: "hls" for ".m3u8", "mp4" for ".mp4" or ".m4v",
// "webm", "mov"; letters compared without case. The answer for an empty content type.
std::optional<std::string_view> media_format_from_url_path(const url::Url& link);

} // namespace kavro::download
