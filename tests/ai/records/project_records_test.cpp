/*
 * Pins the reading rules of the project, its scenes and their nested records: which fields may be
 * absent, which accept null, how the array form may be cut short, and what each failure says.
 * Tables of cases pair an input with the result of the value reader and, where it differs, that of
 * the text reader. Further tests check that the owning and borrowing readers agree, and that paths
 * survive a round trip even when they hold a NUL character. A new or moved field changes
 * positions, lengths and written texts here together.
 */
#include "ai/records/ai_project.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/json/reader.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {
namespace {

using testing::expect_reads;
using testing::ReadCase;

// The 20 elements of a valid project array, and the 27 of a valid scene array.
const std::vector<std::string> project_elements = {
    "null",      "null",      R"({"enabled":true,"fontSize":48,"position":"bottom"})",
    R"("id")",   R"("t")",    R"("b")",
    R"("to")",   R"("au")",   R"("st")",
    R"("9:16")", R"("中文")", R"("")",
    R"("")",     "30",        R"("c")",
    R"("u")",    "[]",        "[]",
    "[]",        "null"};
// The order is that of the written scene, so an index here is a field position: 6 is imagePath, 8
// is visualType and 18 is audioPath. The values equal the defaults where a field has one, so an
// array that is cut short and a full one can read as the same scene.
const std::vector<std::string> scene_elements = {
    R"("s")", "1",    "2",    R"("v")", R"("n")", R"("sub")", "null", "null",  R"("image")",
    "[]",     "null", "null", "null",   "null",   "{}",       "null", "false", "false",
    "null",   "null", "[]",   "null",   "null",   "[]",       "null", "false", "false"};

// The first `count` elements (one null beyond the last field).
std::string array_of(const std::vector<std::string>& elements, std::size_t count) {
  // A count beyond the list is allowed and adds a null, which produces the one surplus element
  // that the length tables need.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += ',';
    text += i < elements.size() ? elements[i] : "null";
  }
  return text + ']';
}

// Reduces any successful read to one word, so a table can state only whether a length is accepted.
// Errors pass through whole.
std::string error_kind(const std::string& shown) {
  return shown.starts_with("error: ") ? shown : "read";
}

TEST(AiProject, array_form_length_table) {
  // The reported length is the first absent position that has no default. Positions 0 to 2 have
  // one, so 0 to 3 elements all report 3, where id belongs. From 4 to 8 elements the next field is
  // required and the count itself is reported. Positions 9 to 13 have defaults, so 9 to 14
  // elements report 14, createdAt. After assistantMessages at 17 only defaulted fields remain, so
  // 18 elements are enough.
  for (std::size_t count = 0; count <= 21; ++count) {
    std::string expected = "read";
    if (count <= 3) {
      expected = "error: invalid length 3, expected struct AiProject with 20 elements";
    } else if (count <= 8 || (count >= 15 && count <= 17)) {
      expected = "error: invalid length " + std::to_string(count) +
                 ", expected struct AiProject with 20 elements";
    } else if (count <= 14) {
      expected = "error: invalid length 14, expected struct AiProject with 20 elements";
    } else if (count == 21) {
      expected = "error: invalid length 21, expected fewer elements in array";
    }
    std::string input = array_of(project_elements, count);
    EXPECT_EQ(error_kind(testing::from_value<AiProject>(input)), expected) << count;
    std::string text = testing::from_text<AiProject>(input);
    // The text reader stops once its last field is filled and sees the 21st element as trailing
    // characters, while the value reader knows the full length and names it.
    if (count == 21) {
      EXPECT_TRUE(text.starts_with("error: trailing characters at line 1 column")) << text;
    } else {
      // The text message is the value message plus a position, so only its beginning is compared.
      // For an accepted length both sides are the word "read".
      EXPECT_TRUE(error_kind(text).starts_with(expected)) << count << ": " << text;
    }
  }
  // 18 and 20 elements give the same project as the object with the same values.
  EXPECT_EQ(testing::from_value<AiProject>(array_of(project_elements, 18)),
            testing::from_value<AiProject>(array_of(project_elements, 20)));
}

TEST(AiScene, array_form_length_table) {
  // The first eight positions have no array default, including imagePath and videoPath, which an
  // object may omit. Positions 8 to 17 do have one, so 8 to 18 elements report 18, audioPath. From
  // 19 elements on the rest is filled in. With 10 elements, for example, the message says 18 and
  // not 10.
  for (std::size_t count = 0; count <= 28; ++count) {
    std::string expected = "read";
    if (count <= 7) {
      expected = "error: invalid length " + std::to_string(count) +
                 ", expected struct AiScene with 27 elements";
    } else if (count <= 18) {
      expected = "error: invalid length 18, expected struct AiScene with 27 elements";
    } else if (count == 28) {
      expected = "error: invalid length 28, expected fewer elements in array";
    }
    std::string input = array_of(scene_elements, count);
    EXPECT_EQ(error_kind(testing::from_value<AiScene>(input)), expected) << count;
    std::string text = testing::from_text<AiScene>(input);
    if (count == 28) {
      EXPECT_TRUE(text.starts_with("error: trailing characters at line 1 column")) << text;
    } else {
      EXPECT_TRUE(error_kind(text).starts_with(expected)) << count << ": " << text;
    }
  }
}

// Left without its closing brace so that scene_with can append members; a case that uses it alone
// adds the brace itself.
constexpr std::string_view required_scene =
    R"({"id":"s","order":1,"durationSeconds":2,"visual":"v","narration":"n","subtitle":"sub")";
// Spells out what a scene with only the six required members becomes. The order is the writing
// order, so this text also fixes the layout of the output.
constexpr std::string_view defaults_scene =
    R"({"id":"s","order":1,"durationSeconds":2,"visual":"v","narration":"n","subtitle":"sub",)"
    R"("imagePath":null,"videoPath":null,"visualType":"image","videoRevisions":[],)"
    R"("videoRevisionId":null,"videoAspectRatio":null,"videoTask":null,"videoProviderId":null,)"
    R"("modelOverrides":{},"routingRecords":null,"videoStale":false,"imageStale":false,)"
    R"("audioPath":null,"revisions":null,"imageRevisions":[],"imageRevisionId":null,)"
    R"("imageAspectRatio":null,"audioRevisions":[],"audioRevisionId":null,)"
    R"("narrationStale":false,"subtitleStale":false})";

// The added members follow the required ones, so their columns include the 85 characters of
// required_scene and the comma. The argument must not be empty, or the comma before the brace
// would make the object malformed.
std::string scene_with(std::string_view members) {
  std::string text(required_scene);
  text += ',';
  text += members;
  return text + '}';
}

TEST(AiScene, object_form_cases) {
  std::string deep_overrides = R"("modelOverrides":{"text":"b","image":"a"})";
  // A default covers an absent member only: visualType may be left out but not given as null,
  // while imagePath accepts both. Counts must be written as whole numbers within 32 bits: 5.0 and
  // 1e+20 are refused as floating point, 4294967296 is one past the largest value, and -0 is
  // refused because it reads as the floating point value -0.0. With two faults in one object the
  // readers may name different ones, as with visual and durationSeconds: the value reader goes by
  // sorted key and the text reader by position in the input. Keys match by exact case.
  const ReadCase cases[] = {
      {std::string(required_scene) + "}", std::string(defaults_scene)},
      {array_of(scene_elements, 19), std::string(defaults_scene)},
      {R"({"visual":"v","subtitle":""})", "error: missing field `id`"},
      {R"({"id":"s","order":1,"durationSeconds":2,"visual":"v","narration":"n"})",
       "error: missing field `subtitle`"},
      {R"({"order":"1"})", "error: invalid type: string \"1\", expected u32"},
      {R"({"visual":7,"durationSeconds":-1})", "error: invalid value: integer `-1`, expected u32",
       "error: invalid type: integer `7`, expected a string at line 1 column 11"},
      {R"({"order":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"durationSeconds":5.0})", "error: invalid type: floating point `5.0`, expected u32"},
      {R"({"order":1e+20})", "error: invalid type: floating point `1e+20`, expected u32"},
      {R"({"order":-0})", "error: invalid type: floating point `-0.0`, expected u32"},
      {scene_with(R"("imagePath":3)"), "error: invalid type: integer `3`, expected a string"},
      {scene_with(R"("visualType":null)"), "error: invalid type: null, expected a string"},
      {scene_with(R"("videoRevisions":null)"), "error: invalid type: null, expected a sequence"},
      {scene_with(R"("videoRevisions":[{"id":"r","createdAt":"c"}])"),
       "error: missing field `path`"},
      {scene_with(R"("modelOverrides":null)"), "error: invalid type: null, expected a map"},
      {scene_with(R"("modelOverrides":{"text":1})"),
       "error: invalid type: integer `1`, expected a string"},
      {scene_with(R"("modelOverrides":[])"), "error: invalid type: sequence, expected a map"},
      {scene_with(R"("videoStale":null)"), "error: invalid type: null, expected a boolean"},
      {scene_with(R"("videoStale":"true")"),
       "error: invalid type: string \"true\", expected a boolean"},
      {scene_with(R"("videoTask":7)"),
       "error: invalid type: integer `7`, expected struct VideoTask"},
      {scene_with(R"("videoTask":{"jobId":"j","inputFingerprint":"f","state":"s"})"),
       "error: missing field `providerId`"},
      {scene_with(R"("videoStale":false,"videoStale":false)"), "parse ok",
       "error: duplicate field `videoStale` at line 1 column 117"},
      {R"({"ID":"s","order":1,"durationSeconds":2,"visual":"v","narration":"n","subtitle":"s"})",
       "error: missing field `id`"},
      {"5", "error: invalid type: integer `5`, expected struct AiScene"},
      {"null", "error: invalid type: null, expected struct AiScene"},
      {R"("s")", "error: invalid type: string \"s\", expected struct AiScene"},
  };
  for (const ReadCase& read : cases) {
    // Marks a duplicate member, which only the text reader can refuse: parsing succeeds and keeps
    // one member per key. The shared check expects both readers to be described by the case, so
    // this one is tested on text alone.
    if (read.value == "parse ok") {
      EXPECT_EQ(testing::from_text<AiScene>(read.input), read.text) << read.input;
      continue;
    }
    const ReadCase one[] = {read};
    expect_reads<AiScene>(one);
  }
  // JSON values are kept whatever their kind; the text map is written in byte order of names.
  auto scene = json::read_record<AiScene>(std::string_view(
      scene_with(R"("routingRecords":[{"b":1,"a":null}],"revisions":"x",)" + deep_overrides)));
  ASSERT_TRUE(scene.has_value()) << scene.error().message;
  // Written out once so that both the sorted names and the free-form values can be looked for in
  // the same text.
  std::string written = write_compact(*scene);
  EXPECT_NE(written.find(R"("modelOverrides":{"image":"a","text":"b"},)"
                         R"("routingRecords":[{"a":null,"b":1}])"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("revisions":"x")"), std::string::npos);
}

TEST(AiProject, object_form_cases) {
  const std::string required =
      R"("id":"i","title":"t","brief":"b","topic":"","audience":"","style":"","createdAt":"c",)"
      R"("updatedAt":"u","scenes":[],"assistantMessages":[])";
  const std::string defaults =
      R"({"routing":null,"music":null,"subtitleSettings":{"enabled":true,"fontSize":48,)"
      R"("position":"bottom"},"id":"i","title":"t","brief":"b","topic":"","audience":"",)"
      R"("style":"","aspectRatio":"9:16","language":"中文","targetPlatform":"","voiceStyle":"",)"
      R"("requestedDuration":30,"createdAt":"c","updatedAt":"u","scenes":[],)"
      R"("assistantMessages":[],"timeline":[],"finalVideoPath":null})";
  // Puts the tested members first, so a fault in one of them is met before the required members
  // and its column does not depend on them. An argument without members would leave a stray comma.
  auto with = [&](std::string_view members) {
    return "{" + std::string(members) + "," + required + "}";
  };
  // Three groups of fields behave differently. The ten in required must be present; routing, music
  // and finalVideoPath accept both absence and null; the others, such as aspectRatio and timeline,
  // may be absent but not null. Faults inside a nested record carry the name of that record or its
  // field, without a path to it: a scene given as 5 says only that AiScene was expected. Unknown
  // keys are ignored even when repeated, and a key in another case counts as unknown.
  const ReadCase cases[] = {
      {"{" + required + "}", defaults},
      {with(R"("music":null,"finalVideoPath":null,"routing":null)"), defaults},
      {"{}", "error: missing field `id`", "error: missing field `id` at line 1 column 2"},
      {R"({"id":"i","brief":"b","topic":"","audience":"","style":"","createdAt":"c","updatedAt":"u","assistantMessages":[]})",
       "error: missing field `title`"},
      {R"({"id":"i","title":"t","brief":"b","topic":"","audience":"","style":"","createdAt":"c","updatedAt":"u","scenes":[]})",
       "error: missing field `assistantMessages`"},
      {with(R"("subtitleSettings":null)"),
       "error: invalid type: null, expected struct SubtitleSettings"},
      {with(R"("aspectRatio":null)"), "error: invalid type: null, expected a string"},
      {with(R"("timeline":null)"), "error: invalid type: null, expected a sequence"},
      {with(R"("requestedDuration":null)"), "error: invalid type: null, expected u32"},
      {with(R"("requestedDuration":30.0)"),
       "error: invalid type: floating point `30.0`, expected u32"},
      {with(R"("requestedDuration":"30")"), "error: invalid type: string \"30\", expected u32"},
      {with(R"("requestedDuration":1e16)"),
       "error: invalid type: floating point `1e+16`, expected u32"},
      // A value reports the key that sorts first; text the member it meets first.
      {R"({"title":1,"id":2})", "error: invalid type: integer `2`, expected a string",
       "error: invalid type: integer `1`, expected a string at line 1 column 10"},
      {with(R"("Title":5,"x":[1,{"y":null}],"x":2)"), defaults},
      {R"({"id":"i","title":"t","brief":"b","topic":"","audience":"","style":"","createdAt":"c",)"
       R"("updatedAt":"u","assistantMessages":[],"scenes":[5]})",
       "error: invalid type: integer `5`, expected struct AiScene"},
      {with(R"("music":{"path":"p","volume":1,"trimStartSeconds":0})"),
       "error: missing field `fadeSeconds`"},
      {with(R"("music":["p",0.15,0])"),
       "error: invalid length 3, expected struct MusicSettings with 4 elements"},
      {with(R"("music":{"Volume":1,"path":"p","trimStartSeconds":0,"fadeSeconds":2})"),
       "error: missing field `volume`"},
      {with(R"("subtitleSettings":[1,48,"bottom"])"),
       "error: invalid type: integer `1`, expected a boolean"},
      {with(R"("subtitleSettings":{"enabled":true,"fontSize":48.0,"position":"x"})"),
       "error: invalid type: floating point `48.0`, expected u32"},
      {with(R"("timeline":[["i","s","visual",0,1,"src"]])"),
       "error: invalid length 6, expected struct TimelineClip with 7 elements"},
      {with(R"("timeline":[{"id":"i","sceneId":"","track":"t","startSeconds":2.5}])"),
       "error: invalid type: floating point `2.5`, expected u32"},
      {with(
           R"("timeline":[{"id":"i","sceneId":"","track":"t","startSeconds":0,"durationSeconds":1,"source":"","AspectRatio":""}])"),
       "error: missing field `aspectRatio`"},
      {"null", "error: invalid type: null, expected struct AiProject"},
      {"[]", "error: invalid length 3, expected struct AiProject with 20 elements"},
  };
  expect_reads<AiProject>(cases);
  // The fault is the repeated key, reported at column 20 where that key ends, before its wrongly
  // typed value is looked at.
  EXPECT_EQ(testing::from_text<AiProject>(with(R"("title":"a","title":5)")),
            "error: duplicate field `title` at line 1 column 20");
  // Whitespace after the document is accepted, but any other character is not. The x stands after
  // the opening brace, the members, the closing brace and a space, hence size + 4.
  EXPECT_EQ(testing::from_text<AiProject>("{" + required + "} \r\n\t"), defaults);
  EXPECT_EQ(testing::from_text<AiProject>("{" + required + "} x"),
            "error: trailing characters at line 1 column " + std::to_string(required.size() + 4));
  // A byte order mark is not skipped: it is refused as the first character.
  EXPECT_EQ(testing::from_text<AiProject>("\xEF\xBB\xBF{}"),
            "error: expected value at line 1 column 1");
  // Blank input is an end-of-input error at the place where the text ends: one space into the
  // second line.
  EXPECT_EQ(testing::from_text<AiProject>(" \n "),
            "error: EOF while parsing a value at line 2 column 1");
}

TEST(ProjectRecords, nested_records_in_both_forms) {
  // The last two fields have array defaults, so three elements are enough and two are not. A sixth
  // element is surplus: the text reader stops at column 24, where it begins.
  const ReadCase revisions[] = {
      {R"({"id":"r","path":"p","createdAt":"c"})",
       R"({"id":"r","path":"p","createdAt":"c","aspectRatio":null,"sourceText":null})"},
      {R"(["r","p","c"])",
       R"({"id":"r","path":"p","createdAt":"c","aspectRatio":null,"sourceText":null})"},
      {R"(["r","p","c","1:1","x"])",
       R"({"id":"r","path":"p","createdAt":"c","aspectRatio":"1:1","sourceText":"x"})"},
      {R"(["r","p"])", "error: invalid length 2, expected struct AssetRevision with 5 elements"},
      {R"(["r","p","c",null,null,null])",
       "error: invalid length 6, expected fewer elements in array",
       "error: trailing characters at line 1 column 24"},
      {R"({"id":"r","path":"p","createdAt":"c","AspectRatio":"x"})",
       R"({"id":"r","path":"p","createdAt":"c","aspectRatio":null,"sourceText":null})"},
  };
  expect_reads<AssetRevision>(revisions);
  // A repeated field is refused even when both values are null, so the reader tracks that the key
  // was seen and not whether it holds a value.
  EXPECT_EQ(testing::from_text<AssetRevision>(
                R"({"id":"r","path":"p","createdAt":"c","sourceText":null,"sourceText":null})"),
            "error: duplicate field `sourceText` at line 1 column 67");

  // Ticket, error and cancelResult may be left out of an object, but the array form needs all
  // seven positions: six elements are refused, unlike a revision's array. The ticket's array
  // likewise needs its fourth element even when it is null. The state is plain text, so "odd" is
  // kept. A fault inside the ticket comes before a check for absent fields, so an empty ticket
  // reports providerJobId and not jobId.
  const ReadCase tasks[] = {
      {R"({"jobId":"j","providerId":"p","inputFingerprint":"","state":"odd"})",
       R"({"jobId":"j","providerId":"p","inputFingerprint":"","state":"odd","ticket":null,)"
       R"("error":null,"cancelResult":null})"},
      {R"(["j","p","f","queued",["pj","s","r",null],null,null])",
       R"({"jobId":"j","providerId":"p","inputFingerprint":"f","state":"queued",)"
       R"("ticket":{"providerJobId":"pj","statusUrl":"s","resultUrl":"r","cancelUrl":null},)"
       R"("error":null,"cancelResult":null})"},
      {"{}", "error: missing field `jobId`"},
      {R"({"jobId":"j","providerId":"p","inputFingerprint":"f"})", "error: missing field `state`"},
      {R"({"JobId":"j","providerId":"p","inputFingerprint":"f","state":"s"})",
       "error: missing field `jobId`"},
      {R"({"state":null})", "error: invalid type: null, expected a string"},
      {R"({"state":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"ticket":{}})", "error: missing field `providerJobId`"},
      {R"({"ticket":"t"})", R"(error: invalid type: string "t", expected struct VideoTicket)"},
      {R"({"ticket":["a","b","c"]})",
       "error: invalid length 3, expected struct VideoTicket with 4 elements"},
      {R"(["j","p","f","s",null,null])",
       "error: invalid length 6, expected struct VideoTask with 7 elements"},
      {R"(["j","p","f","s",null,null,null,null])",
       "error: invalid length 8, expected fewer elements in array",
       "error: trailing characters at line 1 column 33"},
      {R"({"error":5})", "error: invalid type: integer `5`, expected a string"},
  };
  expect_reads<VideoTask>(tasks);
  EXPECT_EQ(testing::from_text<VideoTask>(R"({"error":null,"error":null})"),
            "error: duplicate field `error` at line 1 column 21");

  // Whole numbers are accepted for these fields and written back with a decimal part, so 1 becomes
  // 1.0. The value 0.15 comes back as 0.15, not as the longer digits its 32-bit form would show
  // when widened to a double. A null is refused on reading, so a record whose infinity was written
  // as null does not read back. At the other end 1e-50 is too small for 32 bits and becomes 0.0.
  const ReadCase music[] = {
      {R"({"path":"p","volume":1,"trimStartSeconds":0,"fadeSeconds":2})",
       R"({"path":"p","volume":1.0,"trimStartSeconds":0.0,"fadeSeconds":2.0})"},
      {R"(["p",0.15,0,1])",
       R"({"path":"p","volume":0.15,"trimStartSeconds":0.0,"fadeSeconds":1.0})"},
      {R"({"volume":1})", "error: missing field `path`"},
      {R"({"path":"p","volume":"1"})", R"(error: invalid type: string "1", expected f32)"},
      {R"({"path":"p","volume":null})", "error: invalid type: null, expected f32"},
      // Beyond the 32-bit range: an infinity, written as null.
      {R"({"path":"p","volume":1e39,"trimStartSeconds":-1e39,"fadeSeconds":1e-50})",
       R"({"path":"p","volume":null,"trimStartSeconds":null,"fadeSeconds":0.0})"},
  };
  expect_reads<MusicSettings>(music);
  // All three positions are needed in the array form. Neither the font size nor the position is
  // checked for meaning: 0 and "Top" are kept as given.
  const ReadCase subtitles[] = {
      {R"([true,48,"bottom"])", R"({"enabled":true,"fontSize":48,"position":"bottom"})"},
      {R"({"enabled":false,"fontSize":0,"position":"Top"})",
       R"({"enabled":false,"fontSize":0,"position":"Top"})"},
      {R"({"enabled":"true"})", R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"enabled":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"fontSize":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"position":2})", "error: invalid type: integer `2`, expected a string"},
      {R"([true,48])", "error: invalid length 2, expected struct SubtitleSettings with 3 elements"},
  };
  expect_reads<SubtitleSettings>(subtitles);
}

TEST(ProjectRecords, owned_and_borrowed_readers_agree_and_leave_the_input) {
  json::Value input = *json::parse(array_of(project_elements, 20));
  // Taken before any reading, so it serves both as the reference for the unchanged input and as
  // the value the owning reader may use up.
  json::Value copy = input;
  auto borrowed = read_ai_project_from_value(input);
  // Must come before the copy is moved from, since afterwards it no longer holds the reference.
  EXPECT_EQ(json::write_compact(input), json::write_compact(copy));
  auto owned = ai_project_from_value(std::move(copy));
  ASSERT_TRUE(borrowed.has_value() && owned.has_value());
  EXPECT_EQ(write_compact(*borrowed), write_compact(*owned));
  json::Value faulty = *json::parse(R"({"id":1})");
  // Compares the whole errors, so the two readers must agree on how they fail as well as on what
  // they accept.
  EXPECT_EQ(read_ai_project_from_value(faulty).error(), ai_project_from_value(faulty).error());
}

// Every path of a project (the scene's media, each revision's, the music's, the final video's)
// is read as the text it is, written back unchanged, and names no file when it holds a NUL: the
// system would read it up to the NUL, the file the text does not name.
TEST(ProjectRecords, paths_keep_their_text_and_one_holding_a_nul_names_no_file) {
  using Member = const fs::PathText& (*)(const AiProject&);
  // Pairs a readable name for the failure trace with a function that picks one path out of a
  // project. The functions capture nothing, so they convert to plain function pointers. They
  // dereference optionals and index element 0 without a check, so the project must have every one
  // of these places filled before they are called.
  struct Case {
    const char* name;
    Member member;
  };
  const Case cases[] = {
      {"scenes[0].imagePath",
       [](const AiProject& p) -> const fs::PathText& { return *p.scenes[0].image_path; }},
      {"scenes[0].videoPath",
       [](const AiProject& p) -> const fs::PathText& { return *p.scenes[0].video_path; }},
      {"scenes[0].audioPath",
       [](const AiProject& p) -> const fs::PathText& { return *p.scenes[0].audio_path; }},
      {"scenes[0].imageRevisions[0].path",
       [](const AiProject& p) -> const fs::PathText& {
         return p.scenes[0].image_revisions[0].path;
       }},
      {"scenes[0].videoRevisions[0].path",
       [](const AiProject& p) -> const fs::PathText& {
         return p.scenes[0].video_revisions[0].path;
       }},
      {"scenes[0].audioRevisions[0].path",
       [](const AiProject& p) -> const fs::PathText& {
         return p.scenes[0].audio_revisions[0].path;
       }},
      {"music.path", [](const AiProject& p) -> const fs::PathText& { return p.music->path; }},
      {"finalVideoPath",
       [](const AiProject& p) -> const fs::PathText& { return *p.final_video_path; }},
  };
  // The length is explicit because a plain literal would end at the NUL. The 17 characters are 12
  // for the path, the NUL itself and 4 for the tail.
  const std::string with_nul("/media/a.png\0junk", 17);
  AiProject made;
  made.id = "p";
  // The scene is created before a reference to it is taken, and the list is not resized again, so
  // the reference stays valid.
  made.scenes.resize(1);
  AiScene& scene = made.scenes[0];
  scene.image_path = with_nul;
  scene.video_path = with_nul;
  scene.audio_path = with_nul;
  // One revision in each of the three lists, which is what the accessors above index.
  for (auto* revisions : {&scene.image_revisions, &scene.video_revisions, &scene.audio_revisions})
    revisions->push_back(AssetRevision{.id = "r",
                                       .path = with_nul,
                                       .created_at = "c",
                                       .aspect_ratio = std::nullopt,
                                       .source_text = std::nullopt});
  // The numbers must be finite: an infinity would be written as null and the project would no
  // longer read.
  made.music = MusicSettings{with_nul, 0.15F, 0, 1};
  made.final_video_path = with_nul;

  std::string written;
  // The project is built in memory and then written, so the test covers the writer's handling of
  // the NUL as well as both readers.
  write_ai_project_compact(made, written);
  auto from_text = read_ai_project_from_text(written);
  ASSERT_TRUE(from_text) << from_text.error().message;
  auto from_value = read_ai_project_from_value(*json::parse(written));
  ASSERT_TRUE(from_value) << from_value.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers' results are checked for every path. The text must match in full, including the
    // part after the NUL, while the file path must be absent altogether and not merely shortened.
    for (const AiProject* read : {&*from_text, &*from_value}) {
      EXPECT_EQ(c.member(*read).text(), with_nul);
      EXPECT_EQ(c.member(*read).path(), std::nullopt);
    }
  }
  std::string again;
  write_ai_project_compact(*from_value, again);
  // A second writing gives the same bytes, so nothing in the paths was altered or cut on the way
  // through the value reader.
  EXPECT_EQ(again, written);
  // The counterpart without a NUL does yield a file path, which shows that the empty results above
  // come from the NUL and not from the accessor refusing everything.
  EXPECT_EQ(fs::PathText("/media/a.png").path(), std::filesystem::path("/media/a.png"));
}

} // namespace
} // namespace kavro::ai
