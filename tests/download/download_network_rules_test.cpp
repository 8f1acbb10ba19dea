/*
 * Checks the decisions made around a download's network traffic, mostly as tables of input and
 * expected answer. A link is first judged by its text, then by the addresses its host resolves to,
 * and a proxy is picked from the environment. Later tests cover how an answer is read: its status,
 * headers, container format and size, and whether it may continue a partly saved file. Everything
 * is passed in as plain values, the environment included, so the tests need no network and do not
 * depend on the machine's settings.
 */
#include "download/jobs/job_runner.hpp"
#include "download/net/media_request.hpp"

#include <gtest/gtest.h>
#include <map>

namespace kavro::download {
namespace {

// Folds both outcomes into one string, so a single table can hold accepted and refused links. The
// ok form carries the parsed host, which also shows how the host was normalised. The fixed second
// argument is the service address whose host links may not target.
std::string verdict_of(std::string_view link) {
  const auto checked = validate_download_url(link, std::string("https://cloud.kavro.test/api"));
  return checked ? "ok " + std::string(checked->host()) : checked.error().message;
}

TEST(DownloadLinkRules, links_are_refused_in_order) {
  const std::string ok = "ok ";
  struct Case {
    std::string link;
    std::string expected;
  };
  // The second link is exactly 8192 characters (19 plus 8173) and passes; the first has 8200, or
  // 8199 without its trailing space, and is refused. White space around a link is dropped, the
  // wide U+3000 space included. The service host also covers its subdomains, with or without a
  // final dot, but only at a label boundary, so notcloud.kavro.test passes. A host of a single
  // label, or one written as a bare number, counts as local.
  const Case cases[] = {
      {"https://" + std::string(8180, 'a') + ".test/v.mp4 ", std::string(kLinkTooLong)},
      {"https://media.test/" + std::string(8173, 'a'), ok + "media.test"},
      {"\u3000 https://media.test/v.mp4\t", ok + "media.test"},
      {"media.test/v.mp4", std::string(kLinkInvalid)},
      {"https://例子.test/v.mp4", std::string(kLinkInvalid)},
      {"ftp://media.test/v.mp4", std::string(kSchemeOrCredentials)},
      {"https://user@media.test/v.mp4", std::string(kSchemeOrCredentials)},
      {"https://user:pw@media.test/v.mp4", std::string(kSchemeOrCredentials)},
      {"https://cloud.kavro.test/v.mp4", std::string(kCloudServiceTarget)},
      {"https://cdn.cloud.kavro.test./v.mp4", std::string(kCloudServiceTarget)},
      {"https://notcloud.kavro.test/v.mp4", ok + "notcloud.kavro.test"},
      {"http://localhost./v.mp4", std::string(kLocalTarget)},
      {"http://box.local/v.mp4", std::string(kLocalTarget)},
      {"http://api.internal/v.mp4", std::string(kLocalTarget)},
      {"http://fileserver/v.mp4", std::string(kLocalTarget)},
      {"http://2130706433/v.mp4", std::string(kLocalTarget)},
      {"http://[::ffff:192.168.1.1]/v.mp4", std::string(kLocalTarget)},
      {"http://192.0.0.9/v.mp4", std::string(kLocalTarget)},
      {"http://[2001:db8::1]/v.mp4", std::string(kLocalTarget)},
      {"http://5.6.7.8:8080/v.mp4", ok + "5.6.7.8"},
      {"http://[2a00:1::1]/v.mp4", ok + "[2a00:1::1]"},
  };
  // Only the start of the link is printed, since two of them run to thousands of characters.
  for (const Case& c : cases)
    EXPECT_EQ(verdict_of(c.link), c.expected) << c.link.substr(0, 60);
}

// One private address refuses the whole set, even beside a public one. Tunnel addresses (2002::1
// is 6to4, 2001:0:1::1 is Teredo) are dropped instead, and the rest are kept in order. If nothing
// remains, or nothing was resolved, the answer is the same refusal.
TEST(DownloadLinkRules, resolved_addresses_must_all_be_public_except_tunnels) {
  const auto of = [](std::vector<std::string> texts) {
    std::vector<url::IpAddress> addresses;
    // Each text must be a valid address literal, because the parsed value is used without a check.
    for (const std::string& text : texts)
      addresses.push_back(*url::parse_ip_literal(text));
    const auto kept = require_public_addresses(addresses);
    if (!kept)
      return kept.error().message;
    std::string joined;
    // Every kept address is followed by a space, hence the space at the end of the expected text.
    for (const url::IpAddress& address : *kept)
      joined += url::ip_address_text(address) + " ";
    return joined;
  };
  EXPECT_EQ(of({"5.6.7.8", "10.1.2.3"}), kUrlBlocked);
  EXPECT_EQ(of({"2002::1"}), kUrlBlocked);
  EXPECT_EQ(of({}), kUrlBlocked);
  EXPECT_EQ(of({"5.6.7.8", "2002::1", "2001:0:1::1", "2a00:1::1"}), "5.6.7.8 2a00:1::1 ");
}

// The lower-case name for the link's scheme comes before the upper-case one, and both come before
// the all_proxy names. A variable set to an empty string still decides, and means no proxy:
// all_proxy is not consulted after it. A value that is not valid UTF-8 is passed over as if unset.
TEST(DownloadLinkRules, the_first_proxy_variable_set_decides) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string scheme;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}}, "https", "a:1"},
      {{{"HTTPS_PROXY", "b:1"}, {"all_proxy", "c:1"}}, "https", "b:1"},
      {{{"http_proxy", ""}, {"all_proxy", "c:1"}}, "http", std::nullopt},
      {{{"http_proxy", "a:1"}, {"ALL_PROXY", "d:1"}}, "https", "d:1"},
      {{{"https_proxy", "\xff"}, {"all_proxy", "c:1"}}, "https", "c:1"},
      {{}, "https", std::nullopt},
  };
  for (const Case& c : cases) {
    // Returns nothing for an absent name but an empty string for one set to empty, a difference
    // the third row depends on.
    const EnvironmentReader environment =
        [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(read_system_proxy(c.scheme, environment), c.expected) << c.scheme;
  }
  // Gives the normalised address or the error message. A setting without a scheme is taken as
  // http, and the trailing slash in the expected values comes from the normalised form.
  const auto proxy = [](std::string_view text) {
    const auto parsed = parse_proxy_setting(text);
    return parsed ? parsed->href() : parsed.error().message;
  };
  EXPECT_EQ(proxy("proxy.test:3128"), "http://proxy.test:3128/");
  EXPECT_EQ(proxy("https://proxy.test"), "https://proxy.test/");
  EXPECT_EQ(proxy(""), kProxyUnparsable);
  EXPECT_EQ(proxy("socks5://proxy.test:1080"), kProxySchemeUnsupported);
}

TEST(DownloadLinkRules, statuses_headers_and_formats) {
  // The last four rows have no text of their own and fall back to the general one, even a 1xx
  // status.
  const std::pair<int, std::string_view> statuses[] = {
      {401, kAccessDenied},       {403, kAccessDenied},       {404, kMediaNotFound},
      {405, kHeadRefused},        {429, kRateLimited},        {410, kServiceUnavailable},
      {416, kServiceUnavailable}, {500, kServiceUnavailable}, {100, kServiceUnavailable}};
  for (const auto& [status, text] : statuses)
    EXPECT_EQ(status_error_text(status), text) << status;

  // Names match in any letter case and the first of two equal names wins, so etag gives the value
  // with a. A value with bytes outside ASCII reads as absent, while an empty value stays an empty
  // string.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"ETag", "\"a\""}, {"X-Name", "caf\xc3\xa9"}, {"X-Empty", ""}, {"etag", "\"b\""}};
  EXPECT_EQ(read_header_text(headers, "etag"), "\"a\"");
  EXPECT_EQ(read_header_text(headers, "x-name"), std::nullopt);
  EXPECT_EQ(read_header_text(headers, "x-empty"), "");
  EXPECT_EQ(read_header_text(headers, "location"), std::nullopt);
}

// Parameters after the content type do not disturb the match. Only the path's ending counts, so a
// query of x=.webm leaves a.mp4 as mp4. A link that cannot be parsed gives no word, even when the
// content type alone would have settled it.
TEST(DownloadLinkRules, the_container_word_comes_from_the_content_type_or_the_path) {
  struct Case {
    std::string_view link;
    std::string_view content_type;
    std::optional<std::string_view> word;
  };
  const Case cases[] = {
      {"https://m.test/a", "application/vnd.apple.mpegurl", "hls"},
      {"https://m.test/a", "audio/mpegurl", "hls"},
      {"https://m.test/a", "video/mp4", "mp4"},
      {"https://m.test/a", "video/mp4; codecs=\"avc1\"", "mp4"},
      {"https://m.test/a", "video/webm", "webm"},
      {"https://m.test/a", "video/quicktime", "mov"},
      {"https://m.test/a", "application/octet-stream", std::nullopt},
      {"https://m.test/a", "", std::nullopt},
      // The content-type words are matched as written.
      {"https://m.test/a", "VIDEO/MP4", std::nullopt},
      {"https://m.test/a", "application/x-mpegURL", std::nullopt},
      // The path ending, in any letter case, when the content type names none.
      {"https://m.test/Live.M3U8", "", "hls"},
      {"https://m.test/A.MP4", "text/plain", "mp4"},
      {"https://m.test/a.m4v", "", "mp4"},
      {"https://m.test/a.WebM", "", "webm"},
      {"https://m.test/a.mov", "", "mov"},
      {"https://m.test/a.mp4?x=.webm", "", "mp4"},
      {"https://m.test/a.mkv", "", std::nullopt},
      // The first matching line wins: a playlist type over a media ending, mp4 over webm.
      {"https://m.test/a.mp4", "application/vnd.apple.mpegurl", "hls"},
      {"https://m.test/a.webm", "video/mp4", "mp4"},
      {"https://m.test/a.mov", "video/webm", "webm"},
      {"not a link", "video/mp4", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(media_format_from_content_type(c.link, c.content_type), c.word)
        << c.link << " " << c.content_type;
}

// To resume, the answer must be a 206 that starts at the offset and runs to the last byte of a
// known total: from 1000 of 5000 that is 1000-4999, and ending at 3999 is refused. The stored and
// returned validators must be equal to the letter, so t and T differ, and a missing one refuses.
// Offset 0 follows the same rules.
TEST(DownloadResumeRules, only_a_continuation_of_the_same_resource_resumes) {
  struct Case {
    std::uint64_t offset;
    int status;
    std::optional<std::string_view> range;
    std::optional<std::string_view> stored;
    std::optional<std::string_view> answer;
    bool accepted;
  };
  const Case cases[] = {
      {1000, 206, "bytes 1000-4999/5000", "\"t\"", "\"t\"", true},
      {1000, 200, "bytes 1000-4999/5000", "\"t\"", "\"t\"", false},
      {1000, 206, "bytes 1000-3999/5000", "\"t\"", "\"t\"", false},
      {1000, 206, "bytes 1000-4999/5000", "\"t\"", "\"T\"", false},
      {1000, 206, "bytes 1000-4999/5000", "\"t\"", std::nullopt, false},
      {1000, 206, "bytes 999-4999/5000", "\"t\"", "\"t\"", false},
      {1000, 206, "Bytes 1000-4999/5000", "\"t\"", "\"t\"", false},
      {1000, 206, "bytes +1000-+4999/+5000", "\"t\"", "\"t\"", true},
      {1000, 206, "bytes 1000-4999/*", "\"t\"", "\"t\"", false},
      {0, 206, "bytes 0-4999/5000", "initial", "initial", true},
      {0, 206, "bytes 0-99/5000", "initial", "initial", false},
      {0, 206, std::nullopt, "initial", "initial", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_resume_response(c.offset, c.status, c.range, c.stored, c.answer).has_value(),
              c.accepted)
        << c.offset << " " << c.status << " " << c.range.value_or("none");
  }
  // The table looks only at whether a resume was accepted; this call pins the error a refusal
  // carries.
  EXPECT_EQ(check_resume_response(1, 200, std::nullopt, std::nullopt, std::nullopt),
            fail(kResumeRefused));
}

TEST(DownloadResumeRules, sizes_ranges_and_container_words) {
  // Only the number after the slash is read. As in the ranges, a plus sign is accepted and a space
  // is not.
  EXPECT_EQ(content_range_total("bytes 0-1/5000"), 5000u);
  EXPECT_EQ(content_range_total("bytes 0-1/+7"), 7u);
  EXPECT_EQ(content_range_total("bytes 0-1/ 7"), std::nullopt);
  EXPECT_EQ(content_range_total("5000"), std::nullopt);
  EXPECT_EQ(content_range_total(std::nullopt), std::nullopt);

  // The total is the length of the coming body plus the bytes already held: 4000 and 1000 give
  // 5000. An unknown length is a success holding no value, while a sum past 64 bits is an error
  // and must not wrap to a small number.
  EXPECT_EQ(expected_total_size(std::nullopt, 10).value(), std::nullopt);
  EXPECT_EQ(expected_total_size("4000", 1000).value(), 5000u);
  EXPECT_EQ(expected_total_size("18446744073709551615", 1), fail(kMediaSizeInvalid));

  EXPECT_TRUE(accepts_byte_ranges("bytes"));
  EXPECT_FALSE(accepts_byte_ranges("Bytes"));
  EXPECT_FALSE(accepts_byte_ranges(std::nullopt));
  for (const char* word : {"mp4", "webm", "mov"})
    EXPECT_TRUE(is_merge_container_extension(word)) << word;
  // Container words are compared exactly, so callers need to pass them in lower case.
  for (const char* word : {"MP4", "mkv", ""})
    EXPECT_FALSE(is_merge_container_extension(word)) << word;
  EXPECT_FALSE(is_merge_container_extension(std::nullopt));
}

} // namespace
} // namespace kavro::download
