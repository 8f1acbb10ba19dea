#pragma once

// Where the download URL policy plugs in: every link the downloader or the resolver takes from
// outside (a playlist's segment, a fragment, a format's URL) passes it before anything else is
// done with it. The network layer supplies the policy (`validate_download_url`, with the
// public-address rule); parts that only read manifests and formats take it as an argument.

#include "core/result.hpp"
#include "core/url/url.hpp"

#include <functional>
#include <string_view>

namespace kavro::download {

// The URL as parsed by the policy (its normalised text is `href()`), or the policy's sentence.
using DownloadUrlCheck = std::function<Result<url::Url>(std::string_view link)>;

} // namespace kavro::download
