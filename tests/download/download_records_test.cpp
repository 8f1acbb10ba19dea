/*
 * Exercises reading and writing snapshots, jobs, selections and fragments as JSON text, and
 * lookups in the resolve cache. The reading tests hand short literal texts to a reader and check
 * which shapes it accepts. The writing tests go the other way: they check parts of the written
 * text and parse it again to compare values. The cache tests put an entry in under the parse lock,
 * release the lock and then look it up by id. Each test builds its own values, so their order does
 * not matter.
 */
#include "core/json/reader.hpp"
#include "download/extract/resolve_cache.hpp"
#include "download/state/job.hpp"
#include "download/state/selection.hpp"
#include "tests/download/download_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::download {
namespace {

// A job in its positional array form at the smallest accepted length, 13 elements. The length test
// derives other lengths from it by cutting and appending text, so it has to end in `,null]`.
constexpr std::string_view kThirteen =
    R"(["id","u","t","p","PAUSED","/x/v.mp4",5,null,0,false,"2026-12-15T10:00:00+00:00",null,null])";

// The job text goes between the brackets unparsed, so an empty text gives an empty jobs array,
// which some of the damaged cases build on.
std::string snapshot_with_job(std::string_view job) {
  return std::string(R"({"settings":{"folder":"","rememberUrl":false,"maxConcurrency":2,)"
                     R"("noticeSeen":false},"jobs":[)") +
         std::string(job) + "]}";
}

TEST(DownloadRecords, job_object_without_the_later_fields_takes_their_defaults) {
  const auto snapshot = read_snapshot(snapshot_with_job(
      R"({"id":"a","url":"u","title":"t","platform":"p","state":"PAUSED","path":"/x/v.mp4",)"
      R"("bytes":1,"speed":0,"resumeSupported":true,"createdAt":"c"})"));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const Job& job = snapshot->jobs.at(0);
  EXPECT_EQ(job.total, std::nullopt);
  EXPECT_EQ(job.completedAt, std::nullopt);
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_FALSE(job.hls);
  EXPECT_EQ(job.source, std::nullopt);
  EXPECT_EQ(job.mediaInfo, std::nullopt);
  EXPECT_EQ(job.phase, std::nullopt);
}

TEST(DownloadRecords, job_array_needs_thirteen_to_twenty_three_elements) {
  EXPECT_TRUE(read_snapshot(snapshot_with_job(kThirteen)));
  std::string twelve(kThirteen);
  // Cutting from the last `,null` to the end also takes the closing bracket, which is why one is
  // put back. 13 elements become 12.
  twelve.erase(twelve.rfind(",null"));
  twelve += "]";
  EXPECT_FALSE(read_snapshot(snapshot_with_job(twelve)));
  std::string full(kThirteen);
  full.pop_back();
  // Ten more elements in place of the bracket: 13 + 10 = 23, the longest accepted form.
  full += R"(,null,null,false,null,null,null,null,null,null,null])";
  EXPECT_TRUE(read_snapshot(snapshot_with_job(full)));
  full.pop_back();
  // A 24th element is refused even though it is only null.
  full += ",null]";
  EXPECT_FALSE(read_snapshot(snapshot_with_job(full)));
}

TEST(DownloadRecords, damaged_snapshots_are_refused) {
  // Among the refusals: a byte order mark, text after the value, a repeated key, a count written
  // as `2.0` or `-1`, a `0` in place of false, settings as an array of three, a job object without
  // createdAt, and arrays nested 200 deep.
  const std::vector<std::string> damaged = {
      "",
      "\xEF\xBB\xBF" + snapshot_with_job(""),
      snapshot_with_job("") + " x",
      R"({"settings":{"folder":"","folder":"","rememberUrl":false,"maxConcurrency":2,"noticeSeen":false},"jobs":[]})",
      R"({"settings":{"folder":"","rememberUrl":false,"maxConcurrency":2.0,"noticeSeen":false},"jobs":[]})",
      R"({"settings":{"folder":"","rememberUrl":false,"maxConcurrency":-1,"noticeSeen":false},"jobs":[]})",
      R"({"settings":{"folder":"","rememberUrl":0,"maxConcurrency":2,"noticeSeen":false},"jobs":[]})",
      R"({"settings":["",false,2],"jobs":[]})",
      R"([{"folder":"","rememberUrl":false,"maxConcurrency":2,"noticeSeen":false}])",
      snapshot_with_job(
          R"({"id":"a","url":"u","title":"t","platform":"p","state":"PAUSED","path":"/x",)"
          R"("bytes":1,"speed":0,"resumeSupported":true})"),
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : damaged)
    EXPECT_FALSE(read_snapshot(text)) << text;
  // Settings may also be an array of four. The concurrency here is the largest unsigned 64-bit
  // number, so reading sets no smaller limit; the state store narrows the value when it loads.
  EXPECT_TRUE(read_snapshot(R"({"settings":["",false,18446744073709551615,true],"jobs":[]})"));
}

TEST(DownloadRecords, pretty_and_compact_snapshots_hold_the_same_value_with_every_key) {
  Snapshot snapshot;
  Job job;
  job.id = "a";
  job.source = testing::selection_of("https://m.example/v", "1080P");
  snapshot.jobs.push_back(job);
  const std::string pretty = write_snapshot_pretty(snapshot);
  const std::string compact = write_snapshot_compact(snapshot);
  // The two texts differ in white space, so they are compared as parsed values.
  EXPECT_EQ(json::parse(pretty).value(), json::parse(compact).value());
  // This holds only while no value in the snapshot contains a space itself.
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_TRUE(pretty.starts_with("{\n  \"settings\": {\n    \"folder\": \"\",\n"));
  EXPECT_TRUE(pretty.ends_with("\n}"));
  // The closing brace is part of the search: phase has to be the last key of its object and be
  // written even when null.
  EXPECT_NE(compact.find(R"("phase":null})"), std::string::npos);
  EXPECT_NE(compact.find(R"("thumbnail":null,"fragments":[],"audioFragments":[]})"),
            std::string::npos);
  EXPECT_EQ(read_snapshot(pretty).value(), snapshot);
}

TEST(DownloadRecords, selection_forms) {
  struct Case {
    std::string text;
    bool reads;
  };
  // An object may leave out audioUrl and carry unknown keys, but not lack quality or repeat a key.
  // An array is read at seven elements and refused at six and at ten. Header values must be
  // strings, so `{"Referer":1}` fails.
  const std::vector<Case> cases = {
      {R"({"url":"u","audioUrl":null,"headers":{},"audioHeaders":{},"canonicalUrl":"c","quality":"q"})",
       true},
      {R"({"url":"u","headers":{},"audioHeaders":{},"canonicalUrl":"c","quality":"q","extra":1})",
       true},
      {R"({"url":"u","headers":{},"audioHeaders":{},"canonicalUrl":"c"})", false},
      {R"({"url":"u","url":"v","headers":{},"audioHeaders":{},"canonicalUrl":"c","quality":"q"})",
       false},
      {R"(["u",null,{},{},"c","q",null])", true},
      {R"(["u",null,{},{},"c","q"])", false},
      {R"(["u",null,{},{},"c","q",null,[],[],1])", false},
      {R"(["u",null,{"Referer":1},{},"c","q",null])", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_selection_from_text(c.text).has_value(), c.reads) << c.text;
  const auto seven = read_selection_from_text(R"(["u",null,{},{},"c","q",null])");
  // Seven elements stop before the two fragment lists, which are then empty.
  EXPECT_TRUE(seven->fragments.empty() && seven->audioFragments.empty());
  // The text `null` is a successful read of no selection, not an error.
  EXPECT_EQ(read_optional_selection_from_text("null").value(), std::nullopt);
  // As an array a fragment needs exactly two elements, with null for no range; as an object it may
  // leave range out.
  EXPECT_TRUE(read_fragment_from_text(R"(["s",null])"));
  EXPECT_FALSE(read_fragment_from_text(R"(["s"])"));
  EXPECT_FALSE(read_fragment_from_text(R"(["s",null,1])"));
  EXPECT_EQ(read_fragment_from_text(R"({"url":"s"})")->range, std::nullopt);
}

TEST(DownloadRecords, selection_writers_agree_and_drop_unknown_keys) {
  const auto read = read_selection_from_text(
      R"({"url":"u","headers":{"Referer":"r"},"audioHeaders":{},"canonicalUrl":"c",)"
      R"("quality":"q","fragments":[{"url":"s","range":"bytes=0-9"}],"extra":1})");
  ASSERT_TRUE(read);
  const std::string compact = write_selection_compact(*read);
  // The unknown key is gone, while audioUrl, thumbnail and audioFragments are written although the
  // input had none of them.
  EXPECT_EQ(compact, R"({"url":"u","audioUrl":null,"headers":{"Referer":"r"},"audioHeaders":{},)"
                     R"("canonicalUrl":"c","quality":"q","thumbnail":null,)"
                     R"("fragments":[{"url":"s","range":"bytes=0-9"}],"audioFragments":[]})");
  EXPECT_EQ(json::parse(write_selection_pretty(*read)).value(), json::parse(compact).value());
  EXPECT_EQ(write_fragment_compact(read->fragments[0]), R"({"url":"s","range":"bytes=0-9"})");
}

TEST(ResolveCacheLookup, copies_by_exact_identifier) {
  ResolveCache cache;
  const std::string id = "0e1f5a3c-7b1d-4c9e-9b61-2f7d6a8b9c0d";
  {
    // The lock is held for this block only, so it is released before the calls below use the same
    // cache.
    auto held = cache.lock_for_parse();
    ASSERT_TRUE(held);
    (**held)[id] = testing::selection_of("u", "720P");
  }
  // One id has no entry; it must not keep the other from getting its thumbnail.
  cache.set_thumbnail({id, "missing"}, "/t/a.jpg");
  const auto found = lookup_resolved_selection(id, cache);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->thumbnail, "/t/a.jpg");
  std::string upper = id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are compared with their letter case, and an unknown id is answered as an expired
  // selection.
  EXPECT_EQ(lookup_resolved_selection(upper, cache).error().message, kSelectionExpired);
  EXPECT_TRUE(lookup_resolved_selection(id, cache)) << "a lookup removes nothing";
}

TEST(ResolveCacheLookup, a_broken_cache_answers_resolve_failed) {
  ResolveCache cache;
  try {
    // The exception unwinds while `held` is alive. From then on the cache refuses both lookups and
    // new parse locks with the same message.
    auto held = cache.lock_for_parse();
    throw std::runtime_error("parse failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lookup_resolved_selection("x", cache).error().message, kResolveFailed);
  EXPECT_EQ(cache.lock_for_parse().error().message, kResolveFailed);
}

} // namespace
} // namespace kavro::download
