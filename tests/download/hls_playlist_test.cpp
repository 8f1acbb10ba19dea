/*
 * Checks three steps of handling HLS links: reading a playlist into absolute segment links,
 * reading a manifest body into text, and telling media links by their path. Parsing is given a
 * test address policy and the body reader prepared pieces, so no real server is needed. The
 * expected errors fix both the limits and the order in which refusals are decided.
 */
#include "download/net/hls_playlist.hpp"
#include "download/net/media_format.hpp"
#include "tests/core/async/support.hpp"
#include "tests/download/channel_body.hpp"
#include "tests/download/download_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

// A relative segment replaces the last part of this path, so s0.ts becomes /live/s0.ts on the same
// host.
constexpr std::string_view kBase = "https://cdn.example/live/index.m3u8";

std::string playlist_of(std::size_t segments, std::string_view line_end = "\n") {
  std::string text = "#EXTM3U";
  text += line_end;
  for (std::size_t i = 0; i < segments; ++i) {
    text += "#EXTINF:1.0,";
    text += line_end;
    text += "s" + std::to_string(i) + ".ts";
    text += line_end;
  }
  return text;
}

Result<std::vector<std::string>> parse(std::string_view text) {
  return parse_hls_media_playlist(text, kBase, testing::stand_in_url_policy);
}

TEST(HlsPlaylist, playlists_are_read_or_refused_in_the_order_of_the_checks) {
  struct Case {
    std::string name;
    std::string text;
    Result<std::vector<std::string>> expected;
  };
  const std::vector<std::string> two = {"https://cdn.example/live/s0.ts",
                                        "https://cdn.example/live/s1.ts"};
  // METHOD is neither the first attribute nor directly after the comma, so the attribute list has
  // to be split and trimmed to find it.
  const std::string key_none = "#EXTM3U\n#EXT-X-KEY:URI=x, METHOD=NONE\ns0.ts\ns1.ts\n";
  // Where a text breaks two rules, the earlier check decides: 1001 encrypted segments give
  // kProtectedContent, not kSegmentCountRefused. Blanks before the header are skipped but a byte
  // order mark is not, and a key tag counts only at the start of its line.
  const std::vector<Case> cases = {
      {"plain", playlist_of(2), two},
      {"crlf lines", playlist_of(2, "\r\n"), two},
      {"leading blanks", " \n\t" + playlist_of(2), two},
      {"no final line break", "#EXTM3U\ns0.ts\ns1.ts", two},
      {"byte order mark", "\xEF\xBB\xBF" + playlist_of(2), fail(kNotPublicHls)},
      {"no header", "s0.ts\n", fail(kNotPublicHls)},
      {"key method none", key_none, two},
      {"key method none first", "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\ns0.ts\ns1.ts\n", two},
      {"aes key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\ns0.ts\n", fail(kProtectedContent)},
      {"bare key tag", "#EXTM3U\n#EXT-X-KEY\ns0.ts\n", fail(kProtectedContent)},
      {"session key", "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=NONE\ns0.ts\n", fail(kProtectedContent)},
      {"indented key tag is a comment", "#EXTM3U\n #EXT-X-KEY:METHOD=AES-128\ns0.ts\ns1.ts\n", two},
      {"encrypted and too long", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n" + playlist_of(1001),
       fail(kProtectedContent)},
      {"byte ranges", "#EXTM3U\n#EXT-X-BYTERANGE:100@0\ns0.ts\n", fail(kUnsupportedSegmentFormat)},
      {"init map", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\ns0.m4s\n",
       fail(kUnsupportedSegmentFormat)},
      {"absolute segment", "#EXTM3U\nhttp://other.example/a.ts\n",
       std::vector<std::string>{"http://other.example/a.ts"}},
      {"private segment", "#EXTM3U\nhttp://10.1.2.3/a.ts\n", fail(testing::kStandInRefusedAddress)},
      {"other scheme", "#EXTM3U\nfile:///etc/passwd\n", fail(testing::kStandInRefusedScheme)},
      {"no segments", "#EXTM3U\n#EXTINF:1,\n", fail(kSegmentCountRefused)},
      {"1001 segments", playlist_of(1001), fail(kSegmentCountRefused)},
      {"not a reference", "#EXTM3U\nhttp://[::1\n", fail(kInvalidSegmentLink)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse(c.text), c.expected) << c.name;
  // 1000 is the largest accepted count, as 1001 is refused above.
  EXPECT_EQ(parse(playlist_of(1000))->size(), 1000u);
  // The text names no host, so the refusal comes from the private address of the playlist itself.
  EXPECT_EQ(parse_hls_media_playlist(playlist_of(1), "http://10.0.0.1/i.m3u8",
                                     testing::stand_in_url_policy),
            fail(testing::kStandInRefusedAddress));
}

TEST(HlsPlaylist, manifest_bodies_are_bounded_utf8) {
  async::Runtime runtime;
  auto read = [&](const std::vector<testing::BodyPiece>& pieces) {
    return async::testing::block_on(runtime, read_manifest_text(testing::response_of(pieces)));
  };
  // 999,999 + 1 bytes just reach kMaxManifestBytes, and one byte more is refused by the next
  // check; the count runs over the pieces together.
  EXPECT_EQ(read({std::string(999'999, 'a'), std::string("b")})->size(), kMaxManifestBytes);
  EXPECT_EQ(read({std::string(999'999, 'a'), std::string("bc")}), fail(kManifestTooLarge));
  EXPECT_EQ(read({std::string("#EXTM3U"), fail("reset")}), fail(kManifestReadFailed));
  // One two-byte character is split between the pieces, so UTF-8 can be judged only on the joined
  // bytes.
  EXPECT_EQ(read({std::string("\xC3"), std::string("\xA9")}).value(), "\xC3\xA9");
  EXPECT_EQ(read({std::string("\xFF")}), fail(kManifestNotUtf8));
  EXPECT_EQ(read({}).value(), "");
}

TEST(HlsPlaylist, media_links_are_told_by_their_path) {
  struct Case {
    std::string link;
    std::optional<std::string_view> format;
    bool media;
  };
  // An extension in the query or fragment does not count, and letter case is ignored. An .mpd link
  // is media but has no format name.
  const std::vector<Case> cases = {
      {"https://m.example/a.M3U8?x=.mp4", "hls", true},
      {"https://m.example/a.MP4", "mp4", true},
      {"https://m.example/a.m4v#x.webm", "mp4", true},
      {"https://m.example/a.mpd", std::nullopt, true},
      {"https://m.example/watch?v=a.mp4", std::nullopt, false},
      {"https://m.example/", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto link = url::Url::parse(c.link).value();
    EXPECT_EQ(media_format_from_url_path(link), c.format) << c.link;
    EXPECT_EQ(has_media_path_extension(link), c.media) << c.link;
  }
}

} // namespace
} // namespace kavro::download
