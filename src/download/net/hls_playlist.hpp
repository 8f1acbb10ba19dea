#pragma once

// Reading streaming manifests fetched from the network: a bounded UTF-8 body, and an HLS
// playlist turned into its list of absolute segment URLs. Encrypted playlists, byte-range and
// initialisation-map segments are refused; every address passes the download URL policy. A
// master playlist passes the same steps and gives its variant playlists' URLs.

#include "core/result.hpp"
#include "download/net/media_response.hpp"
#include "download/net/url_check.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

inline constexpr std::size_t kMaxManifestBytes = 1'000'000;
inline constexpr std::size_t kMaxPlaylistSegments = 1000;

inline constexpr std::string_view kManifestTooLarge = "媒体清单过大";
inline constexpr std::string_view kManifestReadFailed = "清单读取失败";
inline constexpr std::string_view kManifestNotUtf8 = "媒体清单编码无效";
inline constexpr std::string_view kNotPublicHls = "不是有效公开 HLS 清单";
inline constexpr std::string_view kProtectedContent = "内容受加密或 DRM 保护，不支持下载";
inline constexpr std::string_view kUnsupportedSegmentFormat =
    "当前不支持该分片格式，请选择公开视频直链";
inline constexpr std::string_view kInvalidSegmentLink = "分片链接无效";
inline constexpr std::string_view kSegmentCountRefused = "媒体清单为空或分片过多";

// The whole body as text; consumes the response.
boost::asio::awaitable<Result<std::string>> read_manifest_text(MediaResponse response);

// The segment URLs in playlist order, each in the policy's normalised form. `base_url` is the
// URL that answered with the playlist, after redirects.
Result<std::vector<std::string>> parse_hls_media_playlist(std::string_view text,
                                                          std::string_view base_url,
                                                          const DownloadUrlCheck& check);

// For each "#EXT-X-STREAM-INF:" line of a master playlist, in order, its RESOLUTION value when
// that is at most 19 digits and lower-case "x" letters; none otherwise.
std::vector<std::optional<std::string>> parse_master_playlist(std::string_view text);

} // namespace kavro::download
