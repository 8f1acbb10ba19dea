/*
 * Checks which calls a CommandBridge lets through and which refusal wins when several would apply.
 * The sender is judged first, then the isolation gate, and only then is the command looked up, so
 * a foreign page cannot learn from the answer whether a command exists. The fixture registers one
 * command that counts its runs, and invoke_from sends a call and returns its single reply.
 */
#include "shell/commands/command_bridge.hpp"
#include "tests/shell/commands/command_harness.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>

namespace kavro::shell {
namespace {

using testing::error_text;
using testing::invocation;
using testing::kAppOrigin;
using testing::ReplyLog;

class Bridge : public testing::CommandHarness {
protected:
  // The fixed answer "v" is expected back as the JSON text "v" with its quotes.
  void SetUp() override {
    ASSERT_TRUE(registry.add("app_version", [this] {
      ++runs;
      return Result<std::string>("v");
    }));
  }

  // The bridge answers through the ReplyLog, which lives in this frame, so the reply is waited for
  // before the log is read and destroyed.
  Reply invoke_from(const CommandBridge& bridge, std::string command, InvocationSender sender) {
    ReplyLog replies;
    bridge.invoke(invocation(std::move(command), "{}", replies, std::move(sender)));
    EXPECT_TRUE(replies.wait_for(1));
    return replies.only();
  }

  std::atomic<int> runs{0};
};

// The origin must match exactly: a trailing slash, an added port or upper case makes it foreign,
// and the right origin does not help an embedded frame.
TEST_F(Bridge, refuses_calls_from_any_frame_but_the_main_frame_of_the_app_origin) {
  const std::string app_origin(kAppOrigin);
  const InvocationSender foreign[] = {
      {"https://evil.example", true},
      {app_origin, false}, // an embedded frame of the app's own page
      {app_origin + "/", true},
      {app_origin + ":80", true},
      {"HTTP://APP.KAVRO.LOCALHOST", true},
      {"null", true},
      {"", true},
  };
  const CommandBridge calls = bridge();
  for (const InvocationSender& sender : foreign) {
    EXPECT_EQ(error_text(invoke_from(calls, "app_version", sender)), kForeignSenderRefused)
        << sender.origin << " main frame " << sender.main_frame;
  }
  // The refused calls never ran the handler; the accepted call below shows that the counter does
  // move.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(invoke_from(calls, "app_version", {app_origin, true}), Reply::success(R"("v")"));
  EXPECT_EQ(runs, 1);
}

TEST_F(Bridge, refuses_foreign_calls_before_the_gate_and_the_not_found_answer) {
  const CommandBridge isolated = bridge([] { return false; });
  const InvocationSender foreign{"https://evil.example", true};
  for (const std::string name : {"local_host_status", "pick_tool_folder", "no_such_command"}) {
    EXPECT_EQ(error_text(invoke_from(isolated, name, foreign)), kForeignSenderRefused) << name;
  }
  EXPECT_EQ(error_text(invoke_from(bridge(), "no_such_command", foreign)), kForeignSenderRefused);
}

TEST_F(Bridge, without_a_configured_app_origin_refuses_every_call) {
  // An empty configured origin must not match a sender whose origin is empty too.
  const CommandBridge unconfigured(Dispatcher(registry, app, runtime, lane),
                                   BridgeOptions{"", [] { return true; }});
  EXPECT_EQ(error_text(invoke_from(unconfigured, "app_version", {"", true})),
            kForeignSenderRefused);
  EXPECT_EQ(runs, 0);
}

// A gate returning false means isolated. The name differs from app_version only in case, so it is
// not found once the gate is open.
TEST_F(Bridge, while_isolated_a_name_that_is_no_command_gets_the_refusal_not_the_not_found_text) {
  const InvocationSender app_page{std::string(kAppOrigin), true};
  EXPECT_EQ(error_text(invoke_from(bridge([] { return false; }), "App_Version", app_page)),
            kIsolationRefusal);
  EXPECT_EQ(error_text(invoke_from(bridge([] { return true; }), "App_Version", app_page)),
            "Command App_Version not found");
}

TEST_F(Bridge, while_isolated_passing_commands_still_reach_their_handlers) {
  const InvocationSender app_page{std::string(kAppOrigin), true};
  const CommandBridge isolated = bridge([] { return false; });
  EXPECT_EQ(invoke_from(isolated, "app_version", app_page), Reply::success(R"("v")"));
  // Passing the gate does not make an unregistered command exist.
  EXPECT_EQ(error_text(invoke_from(isolated, "asset_query", app_page)),
            "Command asset_query not found");
  // Answers with a success that lists no devices, not with the isolation refusal.
  EXPECT_EQ(invoke_from(isolated, "local_usb_status_fast", app_page),
            Reply::success(R"({"configured":false,"devices":[],"scan_error":null})"));
}

} // namespace
} // namespace kavro::shell
