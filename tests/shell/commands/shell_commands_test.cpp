#include "core/json/writer.hpp"
#include "shell/commands/shell_commands.hpp"
#include "shell/shared_diagnostics.hpp"
#include "tests/shell/commands/command_harness.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace kavro::shell {
namespace {

using testing::error_text;

class ShellCommands : public testing::CommandHarness {
protected:
  void SetUp() override {
    ShellCommandOptions options;
    // The options carry addresses of fixture members, and the log is still written to when a
    // command runs later, so it must outlive the calls. No test here fills the slot.
    options.diagnostics.root_slot = &slot;
    options.log = &log;
    ASSERT_TRUE(register_shell_commands(registry, options));
  }

  RuntimeRootSlot slot;
  std::ostringstream log;
};

TEST_F(ShellCommands, app_version_answers_the_package_version_on_every_call) {
  EXPECT_EQ(kAppVersion.to_string(), "0.4.66-rc.1");
  // An empty fourth field drops the hyphen too, giving `1.2.3` and not `1.2.3-`.
  EXPECT_EQ((AppVersion{1, 2, 3, {}}).to_string(), "1.2.3");
  EXPECT_EQ(call("app_version"), Reply::success(R"("0.4.66-rc.1")"));
  EXPECT_EQ(call("app_version", R"({"ignored":1})"), Reply::success(R"("0.4.66-rc.1")"));
}

TEST_F(ShellCommands, open_kavro_external_opens_only_the_pages_of_its_table) {
  const std::string site(maker_site());
  EXPECT_EQ(call("open_kavro_external", R"({"target":"help"})"), Reply::success("null"));
  EXPECT_EQ(call("open_kavro_external", R"({"target":"upgrade"})"), Reply::success("null"));
  EXPECT_EQ(call("open_kavro_external", R"({"target":"official"})"), Reply::success("null"));
  EXPECT_EQ(app.fake_desktop().opened_urls(),
            (std::vector<std::string>{site + "/guide/intro.html", site + "/", site + "/"}));
}

// The word must match exactly: no trimming, no case folding, and no URL in its place. A missing
// key is a different failure with its own message.
TEST_F(ShellCommands, open_kavro_external_refuses_every_other_word_and_opens_nothing) {
  for (const char* target : {"HELP", "Help", "help ", " help", "", "https://evil.example/",
                             "https://www.kavro.invalid/", "/guide/intro.html"}) {
    const std::string args = json::write_compact(json::Value{{"target", target}});
    EXPECT_EQ(error_text(call("open_kavro_external", args)), kExternalTargetRefused) << target;
  }
  EXPECT_EQ(error_text(call("open_kavro_external", "{}")),
            "invalid args `target` for command `open_kavro_external`: command open_kavro_external "
            "missing required key target");
  EXPECT_TRUE(app.fake_desktop().opened_urls().empty());
}

TEST_F(ShellCommands, open_kavro_external_reports_a_browser_that_cannot_be_started) {
  app.fake_desktop().fail_next_open("No such file or directory");
  EXPECT_EQ(error_text(call("open_kavro_external", R"({"target":"help"})")),
            "无法打开系统浏览器：No such file or directory");
}

TEST_F(ShellCommands, exit_application_asks_the_event_loop_to_end_with_code_0) {
  EXPECT_EQ(call("exit_application"), Reply::success("null"));
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(app.immediate_exits().empty());
  EXPECT_EQ(log.str(), "");
  EXPECT_TRUE(app.fake_desktop().questions().empty());
}

// The command still replies with success; the failure shows only in the log, and the process is
// ended directly with the same code 0.
TEST_F(ShellCommands, exit_application_ends_the_process_when_the_event_loop_cannot_be_reached) {
  app.refuse_exit_requests("event loop closed");
  EXPECT_EQ(call("exit_application"), Reply::success("null"));
  EXPECT_EQ(log.str(), "failed to exit: event loop closed\n");
  EXPECT_EQ(app.immediate_exits(), std::vector<int>{0});
}

TEST_F(ShellCommands, append_shared_diagnostic_needs_the_runtime_root) {
  EXPECT_EQ(error_text(call("append_shared_diagnostic", R"({"line":"front end up"})")),
            kRuntimeNotInitialized);
  // The root is still missing here, yet the error is about the line, so the line is checked before
  // the root.
  EXPECT_EQ(error_text(call("append_shared_diagnostic", R"({"line":""})")), kInvalidDiagnosticLine);
}

} // namespace
} // namespace kavro::shell
