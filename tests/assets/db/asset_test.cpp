/*
 * JSON text is parsed into an Asset and written back, and the results are compared byte for byte
 * or field by field; a last test maps file paths to asset kinds. Most inputs start from one of two
 * base records, a full one and one without optionals, and small text helpers change a single
 * member, so a refusal can be tied to that change. Compact writing follows declaration order,
 * while the built JSON value lists its members in byte order.
 */
#include "assets/db/asset.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace kavro::assets {
namespace {

// The text has no blanks and lists its members in declaration order, because tests compare the
// writer's output with it byte for byte. A new record member has to be added here at its declared
// place.
constexpr std::string_view kFull =
    R"({"id":"3f1c2b8e-9d4a-4e6b-8c2d-1a2b3c4d5e6f","name":"片头.mp4","originalPath":"/home/op/片头.mp4","size":1048576,"kind":"video","source":"AI_CREATOR","sourceProjectId":"p-1","createdAt":"2024-03-01T10:00:00.123+00:00","updatedAt":"2024-03-01T10:00:00.123+00:00","hash":"ab","favorite":true,"status":"READY","tags":["a","b"],"duration":12.5,"width":1920,"height":1080,"codec":"h264","thumbnailPath":"/t/x.png"})";

// The same record without the six optional members.
std::string without_optionals() {
  return R"({"id":"i","name":"n","originalPath":"/p","size":1,"kind":"text","source":"MANUAL_IMPORT","createdAt":"c","updatedAt":"u","hash":"h","favorite":false,"status":"READY","tags":[]})";
}

// `member` replaced in the record without optionals, e.g. R"("size":-1)".
std::string with_member(std::string_view key, std::string_view value) {
  std::string text = without_optionals();
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = text.find(needle);
  if (at == std::string::npos) {
    text.insert(text.size() - 1, "," + needle + std::string(value));
    return text;
  }
  const auto start = at + needle.size();
  // A plain value runs up to the next comma or brace, which holds because no string in the base
  // record contains either. For size the range is the single character 1.
  auto end = text.find_first_of(",}", start);
  // An array ends just past its closing bracket, so commas between its elements would not cut it
  // short.
  if (text[start] == '[')
    end = text.find(']', start) + 1;
  text.replace(start, end - start, value);
  return text;
}

// The key must be one the base record holds, as the search result is used without a check.
std::string without_member(std::string_view key) {
  std::string text = without_optionals();
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = text.find(needle);
  auto end = text.find_first_of(",}", at);
  if (text[at + needle.size()] == '[')
    end = text.find(']', at) + 1;
  text.erase(at == 0 ? at : at - 1, end - at + 1);
  return text;
}

TEST(AssetRecord, writes_what_it_read_in_declaration_order) {
  auto asset = parse_asset_json(kFull);
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_EQ(asset->name, "片头.mp4");
  EXPECT_EQ(asset->width, 1920u);
  EXPECT_EQ(write_asset_compact(*asset), kFull);
}

TEST(AssetRecord, key_order_follows_the_declaration_whatever_the_order_read) {
  auto value = json::parse(kFull);
  ASSERT_TRUE(value);
  // The members are handed over last to first. The output must still equal kFull, so the order of
  // writing comes from the record's declaration and not from the input.
  json::Value reversed = json::Value::object();
  for (auto it = value->rbegin(); it != value->rend(); ++it)
    reversed[it.key()] = it.value();
  auto asset = parse_asset_json(json::write_compact(reversed));
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_EQ(write_asset_compact(*asset), kFull);
}

TEST(AssetRecord, absent_and_null_optionals_read_alike_and_are_written_as_null) {
  auto absent = parse_asset_json(without_optionals());
  ASSERT_TRUE(absent) << absent.error().message;
  // Duration is appended at the end and the other five go in at index 1, right after the opening
  // brace, so all six optionals are present as null.
  auto nulls = parse_asset_json(
      with_member("duration", "null")
          .insert(
              1,
              R"("sourceProjectId":null,"width":null,"height":null,"codec":null,"thumbnailPath":null,)"));
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(*absent, *nulls);
  EXPECT_FALSE(absent->duration || absent->width || absent->height || absent->codec ||
               absent->thumbnail_path || absent->source_project_id);
  const std::string written = write_asset_compact(*absent);
  // Unset optionals are written out as null rather than left out, so a reader of the output finds
  // all the keys.
  for (std::string_view key :
       {"sourceProjectId", "duration", "width", "height", "codec", "thumbnailPath"}) {
    EXPECT_NE(written.find("\"" + std::string(key) + "\":null"), std::string::npos) << key;
  }
}

TEST(AssetRecord, passes_over_unknown_members_whatever_they_hold) {
  // The unknown value nests arrays and objects, so skipping it means consuming a balanced value,
  // not just running to the next comma or brace.
  auto asset = parse_asset_json(with_member("future", R"({"x":[1,{"y":[2]}]})"));
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_EQ(write_asset_compact(*asset),
            write_asset_compact(*parse_asset_json(without_optionals())));
}

struct Refused {
  const char* label;
  std::string text;
};

TEST(AssetRecord, refuses_wrong_types_missing_and_repeated_members) {
  // Dropping the opening brace with substr(1) lets a second id be put in front. Both hold "i", so
  // the refusal comes from the repetition and not from a conflict of values.
  const std::string id_twice = "{\"id\":\"i\"," + without_optionals().substr(1);
  // Each label goes into the failure message. The number cases sit just outside the field's type:
  // 4294967296 is one more than a 32-bit unsigned width can hold, and 1.5 is not rounded to an
  // integer size.
  const Refused cases[] = {
      {"no favorite", without_member("favorite")},
      {"no tags", without_member("tags")},
      {"no id", without_member("id")},
      {"size -1", with_member("size", "-1")},
      {"size fraction", with_member("size", "1.5")},
      {"width 2^32", with_member("width", "4294967296")},
      {"width fraction", with_member("width", "12.5")},
      {"height negative", with_member("height", "-1")},
      {"favorite as number", with_member("favorite", "1")},
      {"tag not a string", with_member("tags", "[1]")},
      {"name null", with_member("name", "null")},
      {"id twice with the same value", id_twice},
      {"a second value after the record", without_optionals() + " {}"},
      {"null", "null"},
      {"a string", "\"asset\""},
  };
  for (const auto& refused : cases) {
    EXPECT_FALSE(parse_asset_json(refused.text)) << refused.label << ": " << refused.text;
  }
}

TEST(AssetRecord, names_the_repeated_key) {
  const std::string id_twice = "{\"id\":\"i\"," + without_optionals().substr(1);
  auto refused = parse_asset_json(id_twice);
  ASSERT_FALSE(refused);
  // The message must name the key in backquotes, so a damaged record can be traced to the member
  // at fault.
  EXPECT_NE(refused.error().message.find("`id`"), std::string::npos) << refused.error().message;
}

TEST(AssetRecord, accepts_the_widest_values) {
  // These are the largest 64-bit and 32-bit unsigned values. Reading size through a signed integer
  // or a double would lose the first one.
  auto widest = parse_asset_json(
      with_member("size", "18446744073709551615").insert(1, R"("width":4294967295,)"));
  ASSERT_TRUE(widest) << widest.error().message;
  EXPECT_EQ(widest->size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(widest->width, 4294967295u);
}

TEST(AssetRecord, an_integer_duration_reads_as_a_float_and_is_written_with_a_fraction) {
  auto asset = parse_asset_json(with_member("duration", "12"));
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_EQ(asset->duration, 12.0);
  // The trailing comma in the searched text pins the whole number, so 12.05 would not match; it
  // works because duration is not the last member written.
  EXPECT_NE(write_asset_compact(*asset).find("\"duration\":12.0,"), std::string::npos);
}

TEST(AssetRecord, a_duration_with_many_digits_round_trips_exactly) {
  Asset asset = *parse_asset_json(without_optionals());
  // The sum is 0.30000000000000004 as a double, not 0.3, so a writer that rounds to fewer than 17
  // significant digits fails here.
  asset.duration = 0.1 + 0.2;
  auto again = parse_asset_json(write_asset_compact(asset));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->duration, asset.duration);
}

TEST(AssetRecord, a_duration_that_is_not_finite_is_stored_as_null) {
  Asset asset = *parse_asset_json(without_optionals());
  // JSON has no form for NaN or infinity, so null is written and the duration reads back as unset.
  // The compact writer and the value builder must agree on this.
  for (double duration : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    asset.duration = duration;
    const std::string written = write_asset_compact(asset);
    EXPECT_NE(written.find("\"duration\":null"), std::string::npos) << written;
    EXPECT_FALSE(parse_asset_json(written)->duration);
    EXPECT_TRUE(asset_to_json_value(asset)["duration"].is_null());
  }
}

TEST(AssetRecord, reads_the_array_form_with_exactly_eighteen_values) {
  // Values are taken by position in declaration order. Counting from zero, the null at 6 is the
  // source project, 13 is the duration, 14 and 15 are width 7 and height 8, and the last two are
  // codec and thumbnail path.
  const std::string values =
      R"("i","n","/p",1,"text","MANUAL_IMPORT",null,"c","u","h",false,"READY",["t"],null,7,8,null,null)";
  auto asset = parse_asset_json("[" + values + "]");
  ASSERT_TRUE(asset) << asset.error().message;
  EXPECT_FALSE(asset->duration);
  EXPECT_EQ(asset->width, 7u);
  EXPECT_EQ(asset->tags, std::vector<std::string>{"t"});
  // Cutting at the last comma leaves seventeen values and the next line makes nineteen. Both are
  // refused although the value dropped or added is just a null, so absent optionals are not filled
  // in for arrays.
  EXPECT_FALSE(parse_asset_json("[" + values.substr(0, values.rfind(',')) + "]"));
  EXPECT_FALSE(parse_asset_json("[" + values + ",null]"));
}

TEST(AssetRecord, white_space_after_the_record_is_accepted) {
  // Blanks may follow the record, whereas a second JSON value after it is refused above.
  EXPECT_TRUE(parse_asset_json(" \t" + without_optionals() + " \r\n\n"));
}

TEST(AssetRecord, the_built_value_holds_the_same_members_in_byte_order) {
  auto asset = parse_asset_json(kFull);
  ASSERT_TRUE(asset);
  const json::Value value = asset_to_json_value(*asset);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it)
    keys.push_back(it.key());
  // Byte order puts a prefix first, so source comes before sourceProjectId. This differs from the
  // compact writer, which puts id first.
  const std::vector<std::string> expected = {
      "codec", "createdAt",     "duration",     "favorite", "hash",   "height",          "id",
      "kind",  "name",          "originalPath", "size",     "source", "sourceProjectId", "status",
      "tags",  "thumbnailPath", "updatedAt",    "width"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(json::write_compact_sorted(value), json::write_compact_sorted(*json::parse(kFull)));
}

TEST(AssetKind, comes_from_the_lower_cased_extension_alone) {
  // Only the part after the last dot of the file name counts: x.tar.mp4 is video, while a dot in a
  // folder name gives no kind. A leading dot makes .mp4 a name without an extension, and a stray
  // byte after mp4 makes the extension an unknown one.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/a/CLIP.MP4", kKindVideo},    {"/a/b.mov", kKindVideo},         {"/a/b.MkV", kKindVideo},
      {"/a/b.webm", kKindVideo},      {"/a/b.JPG", kKindImage},         {"/a/b.jpeg", kKindImage},
      {"/a/b.png", kKindImage},       {"/a/b.webp", kKindImage},        {"/a/b.mp3", kKindAudio},
      {"/a/b.wav", kKindAudio},       {"/a/b.m4a", kKindAudio},         {"/a/b.aac", kKindAudio},
      {"/a/b.srt", kKindSubtitle},    {"/a/b.vtt", kKindSubtitle},      {"/a/notes.TXT", kKindText},
      {"/a/x.tar.mp4", kKindVideo},   {"/a/archive.zip", std::nullopt}, {"/a/.mp4", std::nullopt},
      {"/a/noext", std::nullopt},     {"/a/b.", std::nullopt},          {"/a.mp4/b", std::nullopt},
      {"/a/b.mp4\xff", std::nullopt},
  };
  for (const auto& [path, kind] : cases)
    EXPECT_EQ(asset_kind_for_path(path), kind) << path;
}

} // namespace
} // namespace kavro::assets
