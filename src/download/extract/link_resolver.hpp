#pragma once

// The front door of every download: a link becomes a title and the formats that can be
// downloaded. A link whose path names a media file is probed over HTTP (a finished HLS playlist
// behind it gives its variants); a manifest link, and a media link whose probe fails, goes to
// the extractor's public script; every other link to its main script, with the public script as
// the fallback unless the main one refused the link for good. The extractor routes fetch the
// thumbnail, keep it under the runtime root and tell the cached selections where it is.

#include "core/result.hpp"
#include "download/extract/detail/extractor_process.hpp"
#include "download/extract/formats.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/net/media_request.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::download {

inline constexpr std::string_view kDirectFormatLabel = "原始可用资源";
inline constexpr std::string_view kVariantLabelPrefix = "公开清单版本 ";
inline constexpr std::string_view kPublicMediaTitle = "公开媒体";
inline constexpr std::string_view kLivePlaylistRefused =
    "当前仅支持已结束的公开 VOD，不支持直播下载";
inline constexpr std::size_t kMaxThumbnailBytes = 2'000'000;
inline constexpr std::string_view kThumbnailFolder = "thumbnails";

struct ResolverSettings {
  NetworkSettings network;
  ExtractorSettings extractor;
  // The service's cache, and the runtime root the thumbnails are kept under.
  ResolveCache* cache = nullptr;
  const shell::RuntimeRootSlot* root_slot = nullptr;

  // The download URL policy with this service's cloud address.
  [[nodiscard]] DownloadUrlCheck url_check() const;
};

// The answer for the link as the operator entered it, or one text.
boost::asio::awaitable<Result<ResolvedMedia>> resolve_media_link(std::string link,
                                                                 const ResolverSettings& settings);

// The media file or finished playlist behind a normalised link; a failure's text is the probe's
// own and never reaches the operator.
boost::asio::awaitable<Result<ResolvedMedia>> probe_direct_media(std::string link,
                                                                 const ResolverSettings& settings);

// One extractor route (`kExtractScript` or `kPublicScript`) for a normalised link.
boost::asio::awaitable<Result<ResolvedMedia>>
resolve_with_script(std::string link, std::string_view script, const ResolverSettings& settings);

// Fetches the thumbnail into the answer (as a data URL) and a file whose path the answer's
// cached selections learn; every failure only ends the step.
boost::asio::awaitable<void> cache_thumbnail(ResolvedMedia& answer, std::string address,
                                             const ResolverSettings& settings);

} // namespace kavro::download
