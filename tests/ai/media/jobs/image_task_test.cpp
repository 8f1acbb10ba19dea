/*
 * Checks the image task record as text and as a file: which JSON forms read_image_task accepts,
 * what save_image_task writes, where image_task_path puts the record and when
 * mark_image_task_consumed changes it. The reading tests work on strings alone, the others on
 * files in a temp folder. Both share a small config and ticket, which are pasted into larger
 * records. Files that must not change are compared byte for byte, because a parsed comparison
 * would miss a rewrite in another layout.
 */
#include "ai/media/detail/image_task.hpp"
#include "core/json/reader.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

using kavro::testing::read_file;
using kavro::testing::TempFolder;
using kavro::testing::write_file;

// Holds nine keys, while a saved config has 34, so reading it also exercises the defaults. It must
// begin with the opening brace: the nesting cases cut off the first character to put another key
// in front.
const std::string kConfigJson =
    R"({"submitEndpoint":"/tasks","statusEndpoint":"/tasks/{id}","idPointer":"/id",)"
    R"("statusPointer":"/status","resultPointer":"/url","modelField":"model",)"
    R"("promptField":"prompt","ratioField":"ratio","durationField":"duration"})";
const std::string kTicketJson =
    R"({"providerJobId":"t-1","statusUrl":"http://127.0.0.1/s","resultUrl":"http://127.0.0.1/r",)"
    R"("cancelUrl":null})";

// A depth of 2 gives "[[]]".
std::string nested_body(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(AiImageTask, reads_object_and_array_forms_and_refuses_bad_records) {
  // When reads is false, the fields after it are not looked at. The array form goes by position:
  // job id, input, state, ticket, config and an optional asset path, so five or six elements are
  // read, four or seven refused. The two nesting cases sit on either side of the limit: the record
  // and its config are two levels, so 125 arrays reach 127 and are read, while 126 reach 128 and
  // are refused.
  const struct {
    const char* name;
    std::string text;
    bool reads;
    bool has_ticket;
    std::optional<std::string> asset_path;
  } cases[] = {
      {"full object",
       R"({"jobId":"j","input":"{}","state":"READY","ticket":)" + kTicketJson + R"(,"config":)" +
           kConfigJson + R"(,"assetPath":"/a/j-result.image"})",
       true, true, "/a/j-result.image"},
      {"object in another order, unknown key skipped, no ticket or assetPath",
       R"({"config":)" + kConfigJson +
           R"(,"extra":[1,{"x":2}],"state":"SUBMITTING","input":"i","jobId":"j"})",
       true, false, std::nullopt},
      {"array of five", R"(["j","i","PROCESSING",)" + kTicketJson + "," + kConfigJson + "]", true,
       true, std::nullopt},
      {"array of six", R"(["j","i","READY",null,)" + kConfigJson + R"(,"/p"])" + " \n", true, false,
       "/p"},
      {"array of four", R"(["j","i","READY",null])", false, false, std::nullopt},
      {"array of seven", R"(["j","i","READY",null,)" + kConfigJson + R"(,null,1])", false, false,
       std::nullopt},
      {"missing config", R"({"jobId":"j","input":"i","state":"READY"})", false, false,
       std::nullopt},
      {"null config", R"({"jobId":"j","input":"i","state":"READY","config":null})", false, false,
       std::nullopt},
      {"second state key",
       R"({"jobId":"j","input":"i","state":"READY","state":"FAILED","config":)" + kConfigJson + "}",
       false, false, std::nullopt},
      {"truncated", R"({"jobId":"j","input":"i","state":"REA)", false, false, std::nullopt},
      {"trailing text", R"(["j","i","READY",null,)" + kConfigJson + "] x", false, false,
       std::nullopt},
      {"nesting within the limit",
       R"({"jobId":"j","input":"i","state":"READY","config":{"bodyTemplate":)" + nested_body(125) +
           "," + kConfigJson.substr(1) + "}",
       true, false, std::nullopt},
      {"nesting past the limit",
       R"({"jobId":"j","input":"i","state":"READY","config":{"bodyTemplate":)" + nested_body(126) +
           "," + kConfigJson.substr(1) + "}",
       false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto task = read_image_task(c.text);
    // An assertion, not an expectation, so that a wrong outcome ends the test before the fields
    // are compared.
    ASSERT_EQ(task.has_value(), c.reads) << c.name;
    if (!task)
      continue;
    EXPECT_EQ(task->job_id, "j") << c.name;
    EXPECT_EQ(task->ticket.has_value(), c.has_ticket) << c.name;
    EXPECT_EQ(task->asset_path, c.asset_path) << c.name;
    EXPECT_EQ(task->config.submit_endpoint, "/tasks") << c.name;
    // The config text has no "auth" key, so this value is the reader's default.
    EXPECT_EQ(task->config.auth, "bearer") << c.name;
  }
}

// Reads a five-element array with an empty state, which the reader accepts, and then sets the
// state wanted. The result is dereferenced unchecked, so the ticket and config constants have to
// stay readable.
ImageTask sample_task(std::string_view state) {
  ImageTask task = *read_image_task(R"(["job-1","{\"prompt\":\"猫\"}","",)" + kTicketJson + "," +
                                    kConfigJson + "]");
  task.state = std::string(state);
  return task;
}

TEST(AiImageTask, writes_every_key_in_order_and_reads_back_the_same) {
  TempFolder folder;
  // Nothing here creates "p/.jobs", so saving has to make the missing folders.
  const auto path = folder / "p/.jobs/s1-p1-image.json";
  ImageTask task = sample_task(image_task_state::submitting);
  // With no ticket and no asset path, the checks below show that absent parts are written as null
  // and not left out.
  task.ticket.reset();
  ASSERT_TRUE(save_image_task(path, task).has_value());
  const std::string text = read_file(path);
  // Pins the layout too: one key to a line, indented by two spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"jobId\": \"job-1\",\n  \"input\": ")) << text;
  const auto value = json::parse(text);
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"jobId", "input", "state", "ticket", "config", "assetPath"}));
  EXPECT_TRUE((*value)["ticket"].is_null());
  EXPECT_TRUE((*value)["assetPath"].is_null());
  // Every config key is written, including those that kConfigJson leaves to their defaults.
  EXPECT_EQ((*value)["config"].size(), 34u);
  EXPECT_EQ(read_image_task(text), task);
}

TEST(AiImageTask, record_path_is_scene_dash_provider_in_the_projects_jobs_folder) {
  EXPECT_EQ(image_task_path("/root", "proj", "s1", "p1"),
            std::filesystem::path("/root/proj/.jobs/s1-p1-image.json"));
  // Each row spoils exactly one part: a parent step, a slash, an empty name or an embedded zero
  // byte. The last needs its explicit length of 2, as the string would otherwise end at the zero
  // and become a plain "p".
  for (const auto& [project, scene, provider] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"..", "s1", "p1"},
           {"proj", "../s1", "p1"},
           {"proj", "s1", "p/1"},
           {"", "s1", "p1"},
           {"proj", "", "p1"},
           {"proj", "s1", std::string("p\0", 2)}})
    EXPECT_FALSE(image_task_path("/root", project, scene, provider).has_value()) << scene;
}

class AiImageTaskMarking : public ::testing::Test {
protected:
  // The marking call takes a function that yields the projects folder, which lets a test pass one
  // that fails. This one captures the fixture, so it may be called only while the test runs.
  ProjectsRoot root() const {
    return [this]() -> Result<std::filesystem::path> { return folder.path(); };
  }
  // Must match the "proj", "s1" and "p1" that the tests pass to the marking call.
  std::filesystem::path record() const { return folder / "proj/.jobs/s1-p1-image.json"; }

  TempFolder folder;
};

TEST_F(AiImageTaskMarking, only_a_ready_record_becomes_consumed) {
  ASSERT_TRUE(save_image_task(record(), sample_task(image_task_state::ready)).has_value());
  ASSERT_TRUE(mark_image_task_consumed("proj", "s1", "p1", root()).has_value());
  const std::string consumed = read_file(record());
  // The expected bytes come from saving the same task as consumed in a second folder. Equality
  // shows that nothing but the state changed.
  EXPECT_EQ(consumed, [&] {
    TempFolder other;
    (void)save_image_task(other / "r.json", sample_task(image_task_state::consumed));
    return read_file(other / "r.json");
  }());

  // Any other state: the file stays byte for byte, even in a form this program never writes.
  for (const char* state :
       {"PROCESSING", "FAILED", "CANCELLED", "CONSUMED", "SUBMITTING", "ready"}) {
    // An array with odd spacing, whereas saving writes an indented object. Any rewrite, even one
    // that kept the values, would therefore show. The lower-case "ready" in the list shows that
    // the state is matched by case.
    const std::string stored =
        std::string(R"([ "job-1", "i", ")") + state + R"(", null, )" + kConfigJson + " ]\n";
    write_file(record(), stored);
    ASSERT_TRUE(mark_image_task_consumed("proj", "s1", "p1", root()).has_value()) << state;
    EXPECT_EQ(read_file(record()), stored) << state;
  }
}

TEST_F(AiImageTaskMarking, failures_say_what_was_wrong) {
  // Has to come before any record is written, because it tests the missing file.
  EXPECT_EQ(mark_image_task_consumed("proj", "s1", "p1", root()).error().message,
            kImageTaskUnreadable);
  std::filesystem::create_directories(record().parent_path());
  // One record is cut off inside a key, the other has the state key twice. Both count as invalid,
  // not as unreadable, since the file itself could be read.
  for (const std::string& bad :
       {std::string(R"({"jobId":"j","input":"i","sta)"),
        R"({"jobId":"j","input":"i","state":"READY","state":"READY","config":)" + kConfigJson +
            "}"}) {
    write_file(record(), bad);
    EXPECT_EQ(mark_image_task_consumed("proj", "s1", "p1", root()).error().message,
              kImageTaskInvalid);
    // A record that cannot be understood is left as it was found.
    EXPECT_EQ(read_file(record()), bad);
  }
  // A project name that gives no record path is reported with the same text as a missing file.
  EXPECT_EQ(mark_image_task_consumed("..", "s1", "p1", root()).error().message,
            kImageTaskUnreadable);
  const ProjectsRoot broken = []() -> Result<std::filesystem::path> {
    return fail("无法创建作品目录：Permission denied");
  };
  // The message from the root function comes through unchanged.
  EXPECT_EQ(mark_image_task_consumed("proj", "s1", "p1", broken).error().message,
            "无法创建作品目录：Permission denied");
}

} // namespace
} // namespace kavro::ai
