#include "download/net/hls_playlist.hpp"

#include "core/text/utf8.hpp"

namespace kavro::download {
namespace {

// Split at "\n", a "\r" right before it removed; an empty remainder after the last "\n" is no
// line.
std::vector<std::string_view> playlist_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A key tag is accepted only when one of its attributes says the segments are not encrypted.
// Commas inside quoted values are not special: a URI holding "METHOD=NONE" between commas
// cannot pass for it, since the piece must be exactly that text.
bool key_tag_is_unencrypted(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view rest = line.substr(colon + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    if (text::trim(rest.substr(0, comma)) == "METHOD=NONE")
      return true;
    if (comma == std::string_view::npos)
      return false;
    rest.remove_prefix(comma + 1);
  }
}

} // namespace

boost::asio::awaitable<Result<std::string>> read_manifest_text(MediaResponse response) {
  std::string body;
  std::string piece;
  for (;;) {
    auto more = co_await response.body->read(piece);
    if (!more)
      co_return fail(kManifestReadFailed);
    if (!*more)
      break;
    if (body.size() + piece.size() > kMaxManifestBytes)
      co_return fail(kManifestTooLarge);
    body += piece;
  }
  if (!text::is_valid_utf8(body))
    co_return fail(kManifestNotUtf8);
  co_return body;
}

Result<std::vector<std::string>> parse_hls_media_playlist(std::string_view text,
                                                          std::string_view base_url,
                                                          const DownloadUrlCheck& check) {
  if (!text::trim_start(text).starts_with("#EXTM3U"))
    return fail(kNotPublicHls);
  const std::vector<std::string_view> lines = playlist_lines(text);
  for (std::string_view line : lines) {
    if (line.starts_with("#EXT-X-SESSION-KEY"))
      return fail(kProtectedContent);
    if (line.starts_with("#EXT-X-KEY") && !key_tag_is_unencrypted(line))
      return fail(kProtectedContent);
  }
  if (text.find("#EXT-X-BYTERANGE") != std::string_view::npos ||
      text.find("#EXT-X-MAP") != std::string_view::npos)
    return fail(kUnsupportedSegmentFormat);
  const auto base = check(base_url);
  if (!base)
    return fail(base.error());
  std::vector<std::string> segments;
  for (std::string_view raw : lines) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.starts_with('#'))
      continue;
    const auto resolved = base->join(line);
    if (!resolved)
      return fail(kInvalidSegmentLink);
    const auto accepted = check(resolved->href());
    if (!accepted)
      return fail(accepted.error());
    segments.push_back(accepted->href());
  }
  if (segments.empty() || segments.size() > kMaxPlaylistSegments)
    return fail(kSegmentCountRefused);
  return segments;
}

std::vector<std::optional<std::string>> parse_master_playlist(std::string_view text) {
  constexpr std::string_view kVariantTag = "#EXT-X-STREAM-INF:";
  constexpr std::string_view kResolution = "RESOLUTION=";
  constexpr std::size_t kMaxResolutionCharacters = 19;
  std::vector<std::optional<std::string>> variants;
  for (std::string_view line : playlist_lines(text)) {
    if (!line.starts_with(kVariantTag))
      continue;
    std::optional<std::string> resolution;
    std::string_view rest = line.substr(kVariantTag.size());
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = text::trim(rest.substr(0, comma));
      if (piece.starts_with(kResolution)) {
        const std::string_view value = piece.substr(kResolution.size());
        const bool plain = value.size() <= kMaxResolutionCharacters &&
                           value.find_first_not_of("0123456789x") == std::string_view::npos;
        if (plain)
          resolution = std::string(value);
        break;
      }
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    variants.push_back(std::move(resolution));
  }
  return variants;
}

} // namespace kavro::download
