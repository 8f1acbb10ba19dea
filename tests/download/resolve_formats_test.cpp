#include "core/json/reader.hpp"
#include "core/uuid.hpp"
#include "download/extract/formats.hpp"
#include "tests/download/download_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

constexpr std::string_view kCanonical = "https://video.example/watch/1";

json::Value value(std::string_view text) {
  return json::parse(text).value();
}

// Joins the entries as raw JSON text, so a case can also pass something that is no object, such as
// 7. An empty vector gives an empty formats list.
json::Value formats_of(std::vector<std::string> entries) {
  std::string text = R"({"title":"T","formats":[)";
  for (std::size_t i = 0; i < entries.size(); ++i)
    text += (i == 0 ? "" : ",") + entries[i];
  return value(text + "]}");
}

std::string format_entry(std::size_t n) {
  return R"({"url":"https://cdn.example/v)" + std::to_string(n) + R"(.mp4"})";
}

Result<ResolvedMedia> parse(json::Value result, ResolveCache& cache) {
  return parse_extractor_formats(std::move(result), kCanonical, testing::stand_in_url_policy,
                                 cache);
}

TEST(ResolveFormats, a_format_becomes_an_option_and_a_cached_selection) {
  ResolveCache cache;
  // The result mixes plain values with ones that are easily lost: a host in capitals, a size of 0
  // and a range with plus signs.
  const auto media = parse(
      value(R"({"title":"Clip","author":"a","durationSeconds":12,"formats":[{)"
            R"("url":"https://CDN.example/v.mp4","audioUrl":"https://cdn.example/a.m4a",)"
            R"("height":1080,"width":1920,"estimatedSize":0,"container":"webm","hasAudio":false,)"
            R"("headers":{"Referer":"https://video.example/","User-Agent":"UA"},)"
            R"("fragments":[{"url":"https://cdn.example/s1","range":"bytes=+1-+2"}]}]})"),
      cache);
  ASSERT_TRUE(media) << media.error().message;
  ASSERT_EQ(media->streams.size(), 1u);
  const FormatOption& option = media->streams[0];
  // The host is put in small letters, while the header names further down keep theirs as they
  // came.
  EXPECT_EQ(option.url, "https://cdn.example/v.mp4");
  EXPECT_EQ(option.label, "1080P");
  EXPECT_EQ(option.resolution, "1920\u00D71080");
  // A size of 0 is a known size and must not turn into null.
  EXPECT_EQ(option.bytes, 0u);
  const std::string id = option.extra.at("selectionId").get<std::string>();
  EXPECT_TRUE(Uuid::parse(id));
  // The selectionId is the key of the cache entry. The audio address, headers and fragments are
  // found only there; the serialized answer below does not show them.
  const auto selection = lookup_resolved_selection(id, cache);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->quality, "1080P");
  EXPECT_EQ(selection->audioUrl, "https://cdn.example/a.m4a");
  EXPECT_EQ(selection->canonicalUrl, kCanonical);
  EXPECT_EQ(selection->headers.count("Referer"), 1u) << "names keep their capitals";
  EXPECT_EQ(selection->fragments.at(0).range, "bytes=+1-+2");

  const std::string answer = serialize_resolved_media(*media);
  // The full text pins the order too: the fixed fields come first and the extra ones follow by
  // name. The format stays mp4 although the container is webm, and hasVideo is true although the
  // input does not mention it, while other absent fields become null.
  EXPECT_EQ(answer, R"({"title":"Clip","streams":[{"url":"https://cdn.example/v.mp4",)"
                    R"("format":"mp4","label":"1080P","bytes":0,"resolution":"1920×1080",)"
                    R"("resumeSupported":false,"hls":false,"audioCodec":null,)"
                    R"("container":"webm","formatId":null,"fps":null,"hasAudio":false,)"
                    R"("hasVideo":true,"height":1080,"qualityLabel":"1080P",)"
                    R"("requiresMerge":null,"selectionId":")" +
                        id +
                        R"(","videoCodec":null,"width":1920}],"author":"a",)"
                        R"("canonicalUrl":"https://video.example/watch/1","durationSeconds":12,)"
                        R"("engineVersion":"2023.03.04","extractorName":null,"publishedAt":null})");
}

TEST(ResolveFormats, sizes_labels_and_titles_fall_back_when_absent_or_of_another_kind) {
  ResolveCache cache;
  // Values of the wrong kind are treated as absent here and do not fail the parse, not even an
  // audioUrl that is a number.
  const auto media = parse(
      value(R"({"title":42,"formats":[)"
            R"({"url":"https://c.example/a","height":1080.0,"width":1920,"estimatedSize":-1},)"
            R"({"url":"https://c.example/b","height":0,"estimatedSize":12.5,"audioUrl":7}]})"),
      cache);
  ASSERT_TRUE(media) << media.error().message;
  EXPECT_EQ(media->title, kDefaultVideoTitle);
  const FormatOption& a = media->streams[0];
  // The height 1080.0 is not a whole-number value in JSON, so it counts as absent. That costs the
  // option its label and also its resolution, although the width 1920 is kept.
  EXPECT_EQ(a.label, kOriginalQuality);
  EXPECT_EQ(a.resolution, std::nullopt);
  EXPECT_EQ(a.bytes, std::nullopt);
  EXPECT_TRUE(a.extra.at("height").is_null());
  EXPECT_EQ(a.extra.at("width"), 1920);
  // A height of 0 is an integer and makes a label, unlike an absent one.
  EXPECT_EQ(media->streams[1].label, "0P");
  EXPECT_EQ(media->streams[1].bytes, std::nullopt);

  const auto long_title = parse(value(R"({"title":")" + std::string(600, 'x') +
                                      R"(","formats":[{"url":"https://c.example/a"}]})"),
                                cache);
  // A title of 600 characters is cut to 500 and not refused.
  EXPECT_EQ(long_title->title.size(), 500u);
}

TEST(ResolveFormats, failures_of_the_parse) {
  struct Case {
    std::string name;
    json::Value result;
    std::string expected;
  };
  std::string five_thousand_and_one = R"([)";
  for (int i = 0; i < 5001; ++i)
    five_thousand_and_one += std::string(i == 0 ? "" : ",") + R"({"url":"https://c.example/s"})";
  five_thousand_and_one += "]";
  // The error text depends on where the fault is. A format without an address gives
  // kResolveFailed, while an empty formats list or a fragment without an address gives
  // kPublicPageParseFailed. The value of a referer header is held to the address policy like the
  // media addresses, whatever the case of its name.
  const std::vector<Case> cases = {
      {"empty list", formats_of({}), std::string(kPublicPageParseFailed)},
      {"formats object", value(R"({"formats":{}})"), std::string(kResolveFailed)},
      {"formats null", value(R"({"formats":null})"), std::string(kResolveFailed)},
      {"result not object", value(R"([1])"), std::string(kResolveFailed)},
      {"url missing", formats_of({R"({"height":1})"}), std::string(kResolveFailed)},
      {"entry not object", formats_of({"7"}), std::string(kResolveFailed)},
      {"private url", formats_of({R"({"url":"http://10.1.2.3/v"})"}),
       std::string(testing::kStandInRefusedAddress)},
      {"private audio",
       formats_of({R"({"url":"https://c.example/v","audioUrl":"http://10.0.0.1/a"})"}),
       std::string(testing::kStandInRefusedAddress)},
      {"cookie header", formats_of({R"({"url":"https://c.example/v","headers":{"Cookie":"x"}})"}),
       std::string(kUnsafeRequestHeader)},
      {"header not text", formats_of({R"({"url":"https://c.example/v","headers":{"Accept":1}})"}),
       std::string(kResolveFailed)},
      {"header line break",
       formats_of({R"({"url":"https://c.example/v","audioHeaders":{"Accept":"a\r\nX: y"}})"}),
       std::string(kUnsafeRequestHeader)},
      {"private referer",
       formats_of({R"({"url":"https://c.example/v","headers":{"referer":"http://10.0.0.2/"}})"}),
       std::string(testing::kStandInRefusedAddress)},
      {"long header",
       formats_of({R"({"url":"https://c.example/v","headers":{"Accept":")" +
                   std::string(4097, 'a') + R"("}})"}),
       std::string(kUnsafeRequestHeader)},
      {"5001 fragments",
       formats_of({R"({"url":"https://c.example/v","fragments":)" + five_thousand_and_one + "}"}),
       std::string(kTooManyFragments)},
      {"fragment without url",
       formats_of({R"({"url":"https://c.example/v","audioFragments":[{}]})"}),
       std::string(kPublicPageParseFailed)},
      {"bad range",
       formats_of(
           {R"({"url":"https://c.example/v","fragments":[{"url":"https://c.example/s","range":"bytes=5-4"}]})"}),
       std::string(kInvalidFragmentRange)},
  };
  for (const Case& c : cases) {
    // A new cache for each case, since formats parsed before a failure leave their selections
    // behind.
    ResolveCache cache;
    EXPECT_EQ(parse(c.result, cache), fail(c.expected)) << c.name;
  }
  ResolveCache cache;
  // The other side of the long header case: 4096 characters pass where 4097 fail. Fragments set to
  // null count as absent.
  EXPECT_TRUE(parse(formats_of({R"({"url":"https://c.example/v","headers":{"Accept":")" +
                                std::string(4096, 'a') + R"("},"fragments":null})"}),
                    cache));
}

TEST(ResolveFormats, fragment_ranges) {
  // Both ends of a range are included, so 0-199999999 is 200000000 bytes and passes, and 5-5 is a
  // single byte. Plus signs and leading zeros are accepted.
  for (const char* good : {"bytes=0-199999999", "bytes=+1-+2", "bytes=007-9", "bytes=5-5"})
    EXPECT_TRUE(is_valid_fragment_range(good)) << good;
  // One byte more than above is too long, and 18446744073709551616 is 2 to the power of 64, one
  // past the largest 64-bit number. Open ranges, spaces, a missing unit and a unit with a capital
  // are refused as well.
  for (const char* bad : {"bytes=0-200000000", "bytes=5-4", "bytes=5-", "bytes=-5", "Bytes=0-1",
                          "bytes= 0-1", "bytes=0-1-2", "bytes=0-18446744073709551616", "0-1"})
    EXPECT_FALSE(is_valid_fragment_range(bad)) << bad;
  // A range that is no text is dropped and the fragment kept, whereas a malformed text fails the
  // parse.
  const auto fragments = parse_fragment_list(
      value(
          R"([{"url":"https://c.example/s","range":42},{"url":"https://c.example/t","range":null}])"),
      testing::stand_in_url_policy);
  ASSERT_TRUE(fragments);
  EXPECT_EQ(fragments->at(0).range, std::nullopt);
  EXPECT_EQ(fragments->at(1).range, std::nullopt);
}

TEST(ResolveFormats, eighty_formats_per_parse_and_a_full_cache_is_emptied) {
  ResolveCache cache;
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < 80; ++i)
    entries.push_back(format_entry(i));
  // The 81st entry has no address and would fail the parse if it were read, so success shows that
  // reading stops after 80.
  entries.push_back(R"({"bad":true})");
  const auto media = parse(formats_of(entries), cache);
  ASSERT_TRUE(media) << media.error().message;
  EXPECT_EQ(media->streams.size(), 80u);

  // Empties the cache and fills it with the given number of entries. The lock is held by a local
  // and released when the lambda returns, before the parse uses the cache.
  auto fill_to = [&](std::size_t size) {
    auto held = cache.lock_for_parse();
    (*held)->clear();
    for (std::size_t i = 0; i < size; ++i)
      (**held)["k" + std::to_string(i)] = Selection{};
  };
  auto has_old_entry = [&] { return cache.lookup("k0").has_value(); };
  // Room is needed for a full parse of 80, however few formats come: 1968 + 80 is 2048 and the old
  // entries stay.
  fill_to(1968);
  ASSERT_TRUE(parse(formats_of({format_entry(0)}), cache));
  EXPECT_TRUE(has_old_entry());
  // With one entry more the sum is 2049, so the cache is emptied first, although this parse adds
  // only one format.
  fill_to(1969);
  ASSERT_TRUE(parse(formats_of({format_entry(0)}), cache));
  EXPECT_FALSE(has_old_entry());
}

TEST(ResolveFormats, selections_before_a_failing_format_stay_cached) {
  ResolveCache cache;
  const json::Value result = formats_of({format_entry(1), format_entry(2), R"({"height":1})"});
  ASSERT_FALSE(parse(result, cache));
  auto held = cache.lock_for_parse();
  // Each selection is stored as its format is read, and the failure at the third does not take the
  // first two back.
  EXPECT_EQ((*held)->size(), 2u);
}

} // namespace
} // namespace kavro::download
