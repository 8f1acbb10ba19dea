#pragma once

// The one canonical form of a link before it is resolved: the fragment dropped, and the links
// of three video sites brought to their video page (a YouTube watch page for shorts and short
// links, the video page behind Douyin's "jingxuan" overlay, a Bilibili page with nothing but its
// part number), so that the same video always resolves the same way.

#include "core/result.hpp"
#include "download/net/url_check.hpp"

#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kUnsupportedUrlType = "UNSUPPORTED_URL_TYPE";

// The link as the URL parser writes it, or the policy's sentence, or kUnsupportedUrlType for a
// YouTube link that names no video.
Result<std::string> normalize_media_url(std::string_view text, const DownloadUrlCheck& check);

} // namespace kavro::download
