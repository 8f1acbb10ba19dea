#pragma once

// The extractor's result turned into what the operator chooses from (`ResolvedMedia`, one
// `FormatOption` per format) and, per format, a checked `Selection` stored in the resolve cache
// under a fresh `selectionId`. Every link passes the download URL policy and every request
// header the extractor asks for passes the header rule before it is stored.

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/net/url_check.hpp"
#include "download/state/selection.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::download {

inline constexpr std::string_view kPublicPageParseFailed = "PUBLIC_PAGE_PARSE_FAILED";
inline constexpr std::string_view kTooManyFragments =
    "PUBLIC_PAGE_PARSE_FAILED: 分片数量超过安全上限";
inline constexpr std::string_view kInvalidFragmentRange = "PUBLIC_PAGE_PARSE_FAILED: 分片范围无效";
inline constexpr std::string_view kUnsafeRequestHeader = "RESOLVE_FAILED: 请求头不安全";
inline constexpr std::string_view kOriginalQuality = "原始质量";
inline constexpr std::string_view kDefaultVideoTitle = "公开视频";

inline constexpr std::size_t kMaxFragments = 5000;
inline constexpr std::size_t kMaxTitleCharacters = 500;
inline constexpr std::size_t kMaxHeaderValueBytes = 4096;
inline constexpr std::uint64_t kMaxFragmentSpan = 200'000'000;

// Written after the fixed keys in ascending byte order of their names (a std::map's order).
using ExtraMembers = std::map<std::string, json::Value>;

struct FormatOption {
  std::string url;
  std::string format;
  std::string label;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> resolution;
  bool resumeSupported = false;
  bool hls = false;
  ExtraMembers extra;
};

struct ResolvedMedia {
  std::string title;
  std::vector<FormatOption> streams;
  ExtraMembers extra;
};

// The headers of a format that the downloader may send: origin, accept, referer and user-agent
// (names kept as written), values of at most 4096 bytes without line breaks, origin and referer
// links that pass the URL policy. Anything but an object is no headers.
Result<HeaderMap> check_extractor_headers(const json::Value& value, const DownloadUrlCheck& check);

// "bytes=first-last" with last >= first and a span below 200,000,000 bytes.
bool is_valid_fragment_range(std::string_view range);

Result<std::vector<Fragment>> parse_fragment_list(const json::Value& list,
                                                  const DownloadUrlCheck& check);

// Holds the resolve cache's lock for the whole parse. The formats stored before a failing one
// stay in the cache but are never offered.
Result<ResolvedMedia> parse_extractor_formats(json::Value result, std::string_view canonical_url,
                                              const DownloadUrlCheck& check, ResolveCache& cache);

// The resolve answer: compact, the fixed keys first, then the extra members by name.
std::string serialize_resolved_media(const ResolvedMedia& media);

} // namespace kavro::download
