#include "shell/startup/startup_tasks.hpp"
#include "tests/app/desktop_fixture.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

// How long a self-test waits before it runs, in these tests.
constexpr std::chrono::milliseconds kSelfTestDelay{300};

class SelfTestSwitches : public DesktopTest {
protected:
  void SetUp() override {
    DesktopTest::SetUp();
    environment["KAVRO_SELF_TEST_DELAY_MS"] = std::to_string(kSelfTestDelay.count());
  }

  // Without a host configuration or a saved login the run stops at the login, after the
  // diagnostic of the private ADB server the device runtime holds.
  std::string acceptance_report(pid_t pid) const {
    return R"({"deviceDiscovery":false,"error":"Kavro login required","passed":false,"pid":)" +
           std::to_string(pid) + "}";
  }
};

struct SwitchCase {
  std::vector<std::string> arguments;
  bool smoke;
  // None: the smoke test ends the program at the same delay, before the acceptance run (which
  // waits for the ADB server) can have reported.
  std::optional<bool> acceptance;
};

TEST_F(SelfTestSwitches, each_switch_writes_its_report_and_exits_zero) {
  const std::vector<SwitchCase> cases = {
      {{"--isolation-smoke-test"}, true, false},
      {{"--host-zero-acceptance"}, false, true},
      {{"--host-zero-acceptance", "--isolation-smoke-test"}, true, std::nullopt},
  };
  for (const SwitchCase& given : cases) {
    SCOPED_TRACE(given.arguments.size() == 1 ? given.arguments[0] : "both switches");
    std::filesystem::remove_all(runtime_root / "logs");
    auto run = start(given.arguments);
    EXPECT_EQ(run->wait_exit(), 0);
    EXPECT_EQ(has_log_file("startup-smoke.json"), given.smoke);
    if (given.smoke) {
      EXPECT_EQ(log_file("startup-smoke.json"), shell::kStartupSmokeReport);
    }
    if (given.acceptance) {
      EXPECT_EQ(has_log_file("host-acceptance.json"), *given.acceptance);
    }
    if (given.acceptance.value_or(false)) {
      EXPECT_EQ(log_file("host-acceptance.json"), acceptance_report(run->pid()));
    }
    EXPECT_TRUE(eventually_seen([] { return reap_and_list_children().empty(); }));
  }
}

TEST_F(SelfTestSwitches, a_switch_with_extra_characters_starts_nothing) {
  auto run =
      start({"--isolation-smoke-test=1", "--Host-Zero-Acceptance", "--host-zero-acceptance "});
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
  ASSERT_TRUE(wait_until_ready());
  // Nothing announces that a self-test did not start, so this waits out its timer: a
  // self-test the switches had started would have run after one delay from the start of the
  // program, which lies before the page was ready; ten delays leave room for a busy machine. On
  // a machine so loaded that it runs late, the check misses the fault; it never fails a good
  // program.
  std::this_thread::sleep_for(10 * kSelfTestDelay);
  EXPECT_TRUE(run->running());
  EXPECT_FALSE(has_log_file("startup-smoke.json"));
  EXPECT_FALSE(has_log_file("host-acceptance.json"));
  run->terminate();
}

} // namespace
} // namespace kavro::testing
