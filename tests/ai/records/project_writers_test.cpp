/*
 * Checks the JSON text written for an AI project: how numbers and strings are spelled, and how the
 * indented and compact layouts relate. The tests start from one small project, change the part
 * under test and compare the output with literal text. Key order and spacing are part of the
 * comparison, so reordering members in a writer can fail here even when the JSON means the same.
 * The layout test also reads both forms back and expects the same record.
 */
#include "ai/records/ai_project.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace kavro::ai {
namespace {

AiProject minimal_project() {
  AiProject project;
  project.id = "i";
  project.title = "t";
  project.brief = "b";
  project.created_at = "c";
  project.updated_at = "u";
  return project;
}

// Cuts the number out of the compact text: the searched key with its quotes and colon is 9
// characters long, and the value runs to the next comma. This relies on another member following
// the volume.
std::string written_volume(float volume) {
  AiProject project = minimal_project();
  project.music =
      MusicSettings{.path = "m", .volume = volume, .trim_start_seconds = 0, .fade_seconds = 0};
  std::string compact = ai_project_to_json_string(project);
  auto start = compact.find(R"("volume":)") + 9;
  return compact.substr(start, compact.find(',', start) - start);
}

TEST(ProjectWriters, floats_of_both_widths_in_their_shortest_form) {
  struct WrittenFloat {
    float value;
    std::string_view written;
  };
  // Whole values keep a .0 and minus zero keeps its sign. As a float, 1e12 is written out but 1e13
  // takes an exponent, and 0.000001 is written out but 1e-7 is not. JSON has no infinity or NaN,
  // so both become null.
  const WrittenFloat floats[] = {
      {0.15F, "0.15"},
      {1.0F, "1.0"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {1e13F, "1e+13"},
      {1e-7F, "1e-7"},
      {1e12F, "1000000000000.0"},
      {0.000001F, "0.000001"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& [value, written] : floats)
    EXPECT_EQ(written_volume(value), written) << value;

  AiProject project = minimal_project();
  // Numbers in routing switch to exponents at other points than the floats above: 1e15 is written
  // out but 1e16 is not, and 0.000001 becomes 1e-6. The integer 1 stays distinct from 1.0, and
  // keys come out in byte order: B, a, b.
  project.routing = *json::parse(R"({"b":1.0,"a":1,"B":[1e16,0.00001,1e15,0.000001,-5]})");
  std::string compact = ai_project_to_json_string(project);
  EXPECT_TRUE(compact.starts_with(
      R"({"routing":{"B":[1e+16,0.00001,1000000000000000.0,1e-6,-5],"a":1,"b":1.0},)"))
      << compact;
}

TEST(ProjectWriters, texts_are_escaped_as_the_document_wants) {
  AiProject project = minimal_project();
  // The explicit length is 11 single-byte characters plus two of three bytes each, 17 in UTF-8.
  project.title = std::string("\"\\\t\x01/\x7F中文\b\f\n\r\x1F", 17);
  std::string compact = ai_project_to_json_string(project);
  // Slash, 0x7F and the Chinese characters pass through unescaped, while control characters
  // without a short escape get lowercase hex. The 0x7F sits in an ordinary literal because a raw
  // one would not interpret it.
  EXPECT_NE(compact.find(R"("title":"\"\\\t\u0001/)"
                         "\x7F中文"
                         R"(\b\f\n\r\u001f")"),
            std::string::npos)
      << compact;
}

TEST(ProjectWriters, pretty_and_compact_carry_every_key_and_read_back) {
  AiProject project = minimal_project();
  AiScene scene;
  scene.id = "s";
  scene.video_task = VideoTask{.job_id = "j",
                               .provider_id = "p",
                               .input_fingerprint = "f",
                               .state = "queued",
                               .ticket = VideoTicket{.provider_job_id = "pj",
                                                     .status_url = "s",
                                                     .result_url = "r",
                                                     .cancel_url = {}},
                               .error = {},
                               .cancel_result = {}};
  scene.image_revisions.push_back(AssetRevision{
      .id = "r", .path = "p", .created_at = "c", .aspect_ratio = {}, .source_text = "x"});
  project.scenes.push_back(scene);
  std::string pretty = write_ai_project_pretty(project);
  EXPECT_TRUE(pretty.starts_with("{\n  \"routing\": null,\n  \"music\": null,\n"
                                 "  \"subtitleSettings\": {\n    \"enabled\": true,\n"))
      << pretty;
  EXPECT_NE(pretty.find("\n  \"scenes\": [\n    {\n      \"id\": \"s\",\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n      \"videoTask\": {\n        \"jobId\": \"j\",\n"),
            std::string::npos);
  EXPECT_NE(pretty.find("\n        \"ticket\": {\n          \"providerJobId\": \"pj\",\n"),
            std::string::npos);
  EXPECT_NE(pretty.find("\n          \"cancelUrl\": null\n        },\n        \"error\": null,"),
            std::string::npos);
  EXPECT_NE(pretty.find("\n      \"imageRevisions\": [\n        {\n          \"id\": \"r\",\n"),
            std::string::npos);
  // Empty objects and arrays stay on one line even in the indented form.
  EXPECT_NE(pretty.find("\n      \"modelOverrides\": {},\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"assistantMessages\": [],\n  \"timeline\": [],\n"),
            std::string::npos);
  EXPECT_TRUE(pretty.ends_with("\n  \"finalVideoPath\": null\n}")) << pretty;
  EXPECT_EQ(pretty.find(" \n"), std::string::npos);
  EXPECT_EQ(pretty.find('\r'), std::string::npos);

  std::string compact = ai_project_to_json_string(project);
  // The texts set above contain no whitespace, so none may appear anywhere in the compact form.
  EXPECT_EQ(compact.find_first_of(" \t\n"), std::string::npos);
  EXPECT_EQ(testing::from_text<AiProject>(pretty), compact);
  EXPECT_EQ(testing::from_text<AiProject>(compact), compact);
  EXPECT_EQ(read_ai_project_from_text(pretty), project);

  std::string revision;
  write_asset_revision_compact(scene.image_revisions[0], revision);
  EXPECT_EQ(revision,
            R"({"id":"r","path":"p","createdAt":"c","aspectRatio":null,"sourceText":"x"})");
}

TEST(ProjectWriters, a_list_of_projects_is_the_compact_forms_joined) {
  // The writer appends to the string it is given, so the caller supplies the brackets and the
  // comma between projects.
  std::string list = "[";
  write_ai_project_compact(minimal_project(), list);
  list += ',';
  write_ai_project_compact(minimal_project(), list);
  list += ']';
  auto parsed = json::parse(list);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 2U);
}

} // namespace
} // namespace kavro::ai
