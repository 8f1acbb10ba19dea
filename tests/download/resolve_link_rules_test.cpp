/*
 * Runs a table of links through the normalizer and one playlist text through the master playlist
 * parser, and compares complete results. Each link goes through normalized, which applies kPolicy
 * and turns a refusal into text beginning "error ", so canonical links and refusals fit in one
 * column of the table. The playlist case compares a list of optionals, where an entry's place
 * matters as much as its value.
 */
#include "download/extract/detail/link_rules.hpp"
#include "download/net/hls_playlist.hpp"
#include "download/net/media_request.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

// Binds the cloud service's own address to the check, which is why the table's link to that host
// is refused with kCloudServiceTarget while media.test passes.
const DownloadUrlCheck kPolicy = [](std::string_view link) {
  return validate_download_url(link, std::string("https://cloud.kavro.test"));
};

std::string normalized(std::string_view link) {
  auto result = normalize_media_url(link, kPolicy);
  return result ? *result : "error " + result.error().message;
}

TEST(ResolveLinkRules, links_of_the_three_sites_take_their_canonical_form) {
  const std::string watch = "https://www.youtube.com/watch?v=";
  const std::string unsupported = "error " + std::string(kUnsupportedUrlType);
  struct Case {
    std::string link;
    std::string expected;
  };
  // A video id has exactly 11 characters: the rows with 10 and 12 are refused. "%44" decodes to
  // "D" before that check. An empty path segment is skipped, but a repeated "shorts" is not. A
  // host that merely ends in "youtube.com" gets no site rule. For bilibili, "p" survives when it
  // is digits or empty, and "2a" is dropped with the other parameters.
  const Case cases[] = {
      {"https://www.youtube.com/watch?list=x&v=abcDEF12_-9&t=3#frag", watch + "abcDEF12_-9"},
      {"https://m.youtube.com/watch?v=abcDEF12_-9", watch + "abcDEF12_-9"},
      {"https://youtube.com/watch?v=abc%44EF12_-9", watch + "abcDEF12_-9"},
      {"https://www.youtube.com/shorts/abcDEF12_-9/", watch + "abcDEF12_-9"},
      {"https://www.youtube.com/shorts//shorts/abcDEF12_-9", watch + "abcDEF12_-9"},
      {"https://www.youtube.com/shorts/shorts/abcDEF12_-9", unsupported},
      {"https://youtu.be/abcDEF12_-9?si=x", watch + "abcDEF12_-9"},
      {"https://www.youtube.com/@channel", unsupported},
      {"https://www.youtube.com/watch?v=abcDEF12_-", unsupported},
      {"https://www.youtube.com/watch?v=abcDEF12_-9x", unsupported},
      {"https://notyoutube.com/watch?v=1", "https://notyoutube.com/watch?v=1"},
      {"https://www.douyin.com/jingxuan?modal_id=7301&x=1#c", "https://www.douyin.com/video/7301"},
      {"https://douyin.com/jingxuan?modal_id=7301", "https://www.douyin.com/video/7301"},
      {"https://www.douyin.com/jingxuan?modal_id=73a1#c",
       "https://www.douyin.com/jingxuan?modal_id=73a1"},
      {"https://www.douyin.com/jingxuan?x=1", "https://www.douyin.com/jingxuan?x=1"},
      {"https://www.bilibili.com/video/BV1?spm=1&p=3&from=x",
       "https://www.bilibili.com/video/BV1?p=3"},
      {"https://www.bilibili.com/video/BV1?p=&x=1", "https://www.bilibili.com/video/BV1?p="},
      {"https://www.bilibili.com/video/BV1?p=2a&x=1", "https://www.bilibili.com/video/BV1"},
      {"https://media.test/a/b.mp4?x=1#part", "https://media.test/a/b.mp4?x=1"},
      {"https://cloud.kavro.test/v", "error " + std::string(kCloudServiceTarget)},
      {"ftp://media.test/v", "error " + std::string(kSchemeOrCredentials)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalized(c.link), c.expected) << c.link;
}

TEST(HlsPlaylist, master_entries_give_their_resolutions_in_order) {
  const std::string text = "#EXTM3U\r\n"
                           "#EXT-X-STREAM-INF:RESOLUTION=1280x720,BANDWIDTH=1\r\n"
                           "a.m3u8\r\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=2, RESOLUTION=640X360\n"
                           "b.m3u8\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=640x360p\n"
                           "c.m3u8\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=4\n"
                           "d.m3u8\n"
                           " #EXT-X-STREAM-INF:RESOLUTION=1x1\n"
                           "#EXT-X-STREAM-INF:RESOLUTION=\n"
                           "e.m3u8\n"
                           "#EXT-X-STREAM-INF:RESOLUTION=12345678901234567890x1\n";
  // Six entries for seven tags, because the indented tag does not count. An empty value gives "",
  // which differs from the nullopt of a missing or malformed one such as "640x360p" or the
  // 20-digit width. The last tag has no address line after it and still gives an entry.
  const std::vector<std::optional<std::string>> expected = {
      "1280x720", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt};
  EXPECT_EQ(parse_master_playlist(text), expected);
}

} // namespace
} // namespace kavro::download
