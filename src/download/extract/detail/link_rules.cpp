/*
 * Checks a link with the caller's policy, then rewrites it by host into the form under which it is
 * resolved. YouTube links end in a freshly built watch page or a refusal, Douyin overlays in a
 * video page, and Bilibili links lose the query apart from the part number. Links of other hosts
 * lose only their fragment. The helpers decode query parameters and check identifiers, and they
 * work on views into strings the caller keeps alive.
 */
#include "download/extract/detail/link_rules.hpp"

#include "core/text/hex.hpp"
#include "download/net/media_request.hpp"

#include <algorithm>
#include <optional>

namespace kavro::download {
namespace {

constexpr std::string_view kYouTubeDomain = "youtube.com";
constexpr std::string_view kYouTubeShortDomain = "youtu.be";
constexpr std::string_view kYouTubeWatchPage = "https://www.youtube.com/watch";
constexpr std::string_view kDouyinDomain = "douyin.com";
constexpr std::string_view kDouyinWebHost = "www.douyin.com";
constexpr std::string_view kDouyinVideoPage = "https://www.douyin.com/video/";
constexpr std::string_view kBilibiliDomain = "bilibili.com";
constexpr std::size_t kVideoIdLength = 11;

// application/x-www-form-urlencoded decoding of one name or value: "+" is a blank, "%" and two
// hexadecimal digits a byte; any other "%" stays.
std::string form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text before they are read, so a trailing "%4" is copied as
    // it stands. "a%2Bb+c" becomes "a+b c".
    const std::optional<std::uint8_t> high =
        c == '%' && i + 2 < text.size() ? text::hex_digit_value(text[i + 1]) : std::nullopt;
    const std::optional<std::uint8_t> low =
        high ? text::hex_digit_value(text[i + 2]) : std::nullopt;
    if (c == '+') {
      out.push_back(' ');
    } else if (low) {
      out.push_back(static_cast<char>(*high * 16 + *low));
      // Skips the two digits; the loop's own step skips the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The decoded value of the first parameter of that name; none when the query has none.
std::optional<std::string> first_query_value(const url::Url& link, std::string_view name) {
  const auto query = link.query();
  if (!query)
    return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const std::string_view raw_name = pair.substr(0, equals);
      // Names are compared after decoding, so "%76=x" answers for "v". A name without "=" gives an
      // empty value, not none, and only the first "=" splits: "v=a=b" gives "a=b".
      if (form_decoded(raw_name) == name)
        return equals == std::string_view::npos ? std::string()
                                                : form_decoded(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// True for an empty text as well, which is why the overlay branch also tests for emptiness.
bool all_ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/'))
    text.remove_prefix(1);
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return text;
}

// Accepts exactly 11 letters, digits, "-" or "_". An empty identifier therefore fails here, and
// callers can pass one on for a link that names no video.
Result<std::string> watch_page(std::string_view identifier) {
  const bool valid =
      identifier.size() == kVideoIdLength && std::ranges::all_of(identifier, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '_';
      });
  if (!valid)
    return fail(kUnsupportedUrlType);
  auto page = url::Url::parse(kYouTubeWatchPage);
  page->append_query_pair("v", identifier);
  return page->href();
}

} // namespace

Result<std::string> normalize_media_url(std::string_view text, const DownloadUrlCheck& check) {
  auto checked = check(text);
  if (!checked)
    return fail(checked.error());
  url::Url link = std::move(*checked);
  link.set_fragment(std::nullopt);
  const std::string host(link.has_host() ? link.host() : std::string_view());
  const std::string path = link.path();
  if (host_matches_domain(host, kYouTubeDomain)) {
    if (path.starts_with("/shorts/")) {
      std::string_view identifier = path;
      // Strips repeated prefixes too: "/shorts//shorts/ID" leaves "ID". The view points into
      // `path`, which outlives the call.
      while (identifier.starts_with("/shorts/"))
        identifier.remove_prefix(std::string_view("/shorts/").size());
      return watch_page(trim_slashes(identifier));
    }
    return watch_page(first_query_value(link, "v").value_or(std::string()));
  }
  // The identifier is the path alone; a query such as "?t=30" is lost because the watch page is
  // built anew.
  if (host == kYouTubeShortDomain)
    return watch_page(trim_slashes(path));
  if (host == kDouyinDomain || host == kDouyinWebHost) {
    if (path == "/jingxuan") {
      const auto modal = first_query_value(link, "modal_id");
      if (modal && !modal->empty() && all_ascii_digits(*modal))
        return std::string(kDouyinVideoPage) + *modal;
    }
  } else if (host_matches_domain(host, kBilibiliDomain)) {
    // The part number has to be read before the query is cleared: "?p=2&from=x" is reduced to
    // "?p=2".
    const auto part = first_query_value(link, "p");
    link.set_query(std::nullopt);
    if (part && all_ascii_digits(*part))
      link.append_query_pair("p", *part);
  }
  return link.href();
}

} // namespace kavro::download
