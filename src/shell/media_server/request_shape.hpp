#pragma once

// The grammar every media request passes before any file is looked at: GET or HEAD, no query,
// the scheme's own host (or "localhost"), and a path of exactly two segments after any leading
// slashes, the first an id in one of the usual UUID text forms. No percent-decoding is applied.

#include "shell/media_server/detail/media_exchange.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace kavro::shell::media {

inline constexpr std::string_view kAssetHost = "kavro-asset.localhost";
inline constexpr std::string_view kMediaHost = "kavro-media.localhost";

// The id exactly as written, and the second segment.
struct MediaPath {
  std::string id;
  std::string item;
};

// The two segments of a request that passed the method and host checks.
struct ShapedRequest {
  MediaPath path;
  // False when the path is not two segments or the id is no UUID; the scheme decides the answer.
  bool well_formed = false;
};

// 405 for another method, 400 for a query, no host or another host; otherwise the path.
std::variant<ShapedRequest, MediaResponse> shape_request(const MediaRequest& request,
                                                         std::string_view scheme_host);

} // namespace kavro::shell::media
