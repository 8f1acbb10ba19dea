/*
 * Checks how far project reading goes before it refuses, and the exact error text it gives:
 * nesting depth, members with no matching field, escaped keys, and a project passed as a command
 * argument. The inputs are built around one shared list of required members, so a failure comes
 * from the part each test adds. The expected columns count characters of those built texts, so
 * changing a builder shifts them.
 */
#include "ai/records/ai_project.hpp"
#include "shell/commands/arguments.hpp"
#include "shell/commands/command_table.hpp"
#include "tests/ai/records/record_reading.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

// No outer braces, so a test can put its own member before or after these. Fields left out here,
// such as routing, take their defaults.
constexpr std::string_view required_members =
    R"("id":"i","title":"t","brief":"b","topic":"","audience":"","style":"","createdAt":"c",)"
    R"("updatedAt":"u","scenes":[],"assistantMessages":[])";

// A project whose `routing` holds `levels` nested arrays (the project itself is one level more).
std::string project_with_routing_depth(std::size_t levels, std::string_view key = "routing") {
  // The tested key comes first, so the brackets start at a column that does not depend on
  // required_members.
  std::string text = "{\"";
  text += key;
  text += "\":";
  text.append(levels, '[');
  text.append(levels, ']');
  text += ',';
  text += required_members;
  return text + '}';
}

TEST(ProjectDocument, reads_127_open_levels_and_refuses_the_128th) {
  // The project object is itself one open level, so 126 arrays make 127. With 127 arrays the last
  // bracket opens level 128: the prefix takes 11 columns, and 11 + 127 gives the reported column
  // 138.
  EXPECT_FALSE(testing::from_text<AiProject>(project_with_routing_depth(126)).starts_with("error"));
  EXPECT_EQ(testing::from_text<AiProject>(project_with_routing_depth(127)),
            "error: recursion limit exceeded at line 1 column 138");
}

TEST(ProjectDocument, a_skipped_member_is_only_checked_for_syntax) {
  // Deeper than any budget, and strings no known text would take.
  EXPECT_FALSE(testing::from_text<AiProject>(project_with_routing_depth(1000000, "unknown"))
                   .starts_with("error"));
  // Bytes that are not UTF-8, a low surrogate alone, and a high surrogate with no partner. Each is
  // accepted under an unknown key and refused under title.
  for (std::string_view bad : {"\"\xFF\xFE\"", R"("\udc00")", R"("\ud800x")"}) {
    std::string skipped =
        "{\"unknown\":" + std::string(bad) + "," + std::string(required_members) + "}";
    EXPECT_FALSE(testing::from_text<AiProject>(skipped).starts_with("error")) << bad;
    std::string known = "{\"title\":" + std::string(bad) + "}";
    EXPECT_TRUE(testing::from_text<AiProject>(known).starts_with("error: ")) << bad;
  }
  // The bad byte stands at column 11, but the error names column 12, the closing quote.
  EXPECT_EQ(testing::from_text<AiProject>("{\"title\":\"\xFF\"}"),
            "error: invalid unicode code point at line 1 column 12");
  EXPECT_EQ(testing::from_text<AiProject>(R"({"title":"\udc00"})"),
            "error: lone leading surrogate in hex escape at line 1 column 16");
  // A skipped member must still be well-formed.
  EXPECT_EQ(testing::from_text<AiProject>(R"({"unknown":[1,}})"),
            "error: expected value at line 1 column 15");
}

TEST(ProjectDocument, escaped_keys_match_the_field_they_spell) {
  // The escaped key already fills id, so the plain "id" that opens required_members is the
  // duplicate, reported at its closing quote.
  std::string text = R"({"\u0069d":"i","t\u0069tle":"t",)" + std::string(required_members) + "}";
  EXPECT_EQ(testing::from_text<AiProject>(text), "error: duplicate field `id` at line 1 column 36");
}

// The `project` argument of ai_save_project, as the command layer reads it.
std::string save_project_answer(std::string payload) {
  const shell::CommandSpec* command = shell::find_command("ai_save_project");
  EXPECT_NE(command, nullptr);
  const shell::Payload arguments = shell::Payload::json_text(std::move(payload));
  shell::ArgumentReader reader(*command, arguments);
  auto project = reader.read<AiProject>("project");
  if (!project)
    return project.error().message;
  // Success and failure share one returned string, so a test tells them apart by the text alone.
  return ai_project_to_json_string(std::move(*project));
}

TEST(ProjectDocument, save_project_argument_failures_carry_the_command_layers_text) {
  EXPECT_EQ(save_project_answer("{}"),
            "invalid args `project` for command `ai_save_project`: command ai_save_project "
            "missing required key project");
  EXPECT_EQ(save_project_answer(R"({"project":{"title":"t"}})"),
            "invalid args `project` for command `ai_save_project`: missing field `id`");
  // The length is 3 and not 0 because the first three fields take defaults when the array ends;
  // id, at position 3, cannot.
  EXPECT_EQ(save_project_answer(R"({"project":[]})"),
            "invalid args `project` for command `ai_save_project`: invalid length 3, expected "
            "struct AiProject with 20 elements");
  EXPECT_EQ(save_project_answer(R"({"project":{"requestedDuration":1e20}})"),
            "invalid args `project` for command `ai_save_project`: invalid type: floating point "
            "`1e+20`, expected u32");
  std::string saved = save_project_answer("{\"project\":{" + std::string(required_members) + "}}");
  EXPECT_TRUE(saved.starts_with(R"({"routing":null,)")) << saved;
}

} // namespace
} // namespace kavro::ai
