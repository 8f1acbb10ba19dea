// The control fallback: input commands through the ADB server's socket, and the clipboard set
// through a temporary server.
#include "adb/transport_registry.hpp"
#include "mirror/control_fallback.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/detail/direct_shell.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace kavro::mirror::testing {
namespace {

using adb::InputEvent;

// Carries events out through the fallback on the same simulated phone. Cases then look at three
// places: the shell services the phone was asked for, the record of the temporary server, and the
// logged events.
class control_fallback : public MirrorSimulator {
public:
  Status fall_back(InputEvent event, std::int64_t event_id = 1) {
    // "persistent failed" stands for the error of the session attempt before it; the fallback
    // copies it into its log record as scrcpyError.
    return run(execute_control_via_adb_fallback(
        push_locks, events.sink(), adb(), server_file(), serial, std::move(event),
        "persistent failed", "device-1", event_id,
        {.clipboard_limits = clipboard_limits,
         .direct_shell_timeout = kavro::testing::kGenerousLimit}));
  }
  // Long, but where a case waits for a temporary server or an acknowledgement that never come.
  TemporaryClipboardLimits clipboard_limits = generous_clipboard_limits();
  // Keeps the requests that begin with "shell", in the order recorded. That matches both
  // "shell,v2,raw:" and the legacy "shell:", and leaves out the other services an event causes.
  std::vector<std::string> shell_services() const {
    std::vector<std::string> found;
    for (const auto& service : phone->record().services) {
      if (service.starts_with("shell"))
        found.push_back(service);
    }
    return found;
  }

  RecordedEvents events;
};

TEST_F(control_fallback, tap_runs_as_one_quoted_input_line_over_shell_v2) {
  ASSERT_TRUE(fall_back(InputEvent{InputEvent::Tap{100, 200}}, -5));
  // Each word is quoted on its own, numbers included, so the phone's shell takes every argument
  // literally.
  EXPECT_EQ(shell_services(), (std::vector<std::string>{"shell,v2,raw:'input' 'tap' '100' '200'"}));
  const auto recorded = events.all();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "CONTROL_ADB_FALLBACK");
  EXPECT_EQ(recorded[0].second, (json::Value{{"serial", serial},
                                             {"deviceId", "device-1"},
                                             {"eventId", -5},
                                             {"event", "tap"},
                                             {"scrcpyError", "persistent failed"}}));
  EXPECT_TRUE(recorded[0].second["eventId"].is_number_integer());
}

TEST_F(control_fallback, failing_input_is_a_failure_under_shell_v2) {
  // The fault gives an exit code and no output, so the error can name just the status. The second
  // half has the phone print a complaint, which then takes the place of the status.
  phone->set_shell_fault("input keyevent", {.exit_code = 1});
  const auto failed = fall_back(InputEvent{InputEvent::Key{adb::ControlKey::Home}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "adb failed: exit status 1");

  // The phone's own complaint is what the caller reads.
  phone->clear_faults();
  // Calls the shell helper directly, because no input event would produce an unknown verb.
  const auto refused = run(run_direct_shell_command(
      adb::AdbClient{adb(), kavro::testing::kGenerousLimit}, serial, "input nonsense"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "adb failed: Error: Unknown command: nonsense");
}

// The same cases' fixture with a phone that announces "cmd" but not shell_v2, which moves the
// fallback to the legacy service.
class control_fallback_legacy : public control_fallback {
public:
  phonesim::DeviceConfig phone_config() const override {
    return {.port = 0, .state = phonesim::State::device, .features = {"cmd"}};
  }
};

TEST_F(control_fallback_legacy, phone_without_shell_v2_gets_the_legacy_shell) {
  // Makes sure the phone really reports the reduced feature list, since the rest of the case
  // depends on it. A failed query turns into "" and fails the comparison as well.
  ASSERT_EQ(run(query_device_features(5038, serial, kavro::testing::kGenerousLimit)).value_or(""),
            "cmd");
  ASSERT_TRUE(fall_back(InputEvent{InputEvent::Wake{}}));
  EXPECT_EQ(shell_services(),
            (std::vector<std::string>{"shell:'input' 'keyevent' 'KEYCODE_WAKEUP'"}));
  // Without an exit status the end of the stream is all there is to go by.
  phone->set_shell_fault("input", {.exit_code = 1});
  // The same exit code is a failure under shell v2, as the case further up shows; the legacy
  // stream does not carry it.
  EXPECT_TRUE(fall_back(InputEvent{InputEvent::Wake{}}));
}

TEST_F(control_fallback, direct_command_line_limits_are_checked_before_the_broker) {
  const adb::AdbClient client{adb(), kavro::testing::kGenerousLimit};
  struct Case {
    std::string line;
    bool accepted;
  };
  // "echo " is five bytes, so the first line is exactly 32768 bytes long and accepted, and the
  // second is one byte over. The explicit length 8 keeps the zero byte and the "b" behind it,
  // which a plain C string would lose.
  const Case cases[] = {
      {"echo " + std::string(32768 - 5, 'a'), true},
      {"echo " + std::string(32769 - 5, 'a'), false},
      {"echo a\necho b", false},
      {"echo a\rb", false},
      {std::string("echo a\0b", 8), false},
      {"", false},
  };
  for (const auto& c : cases) {
    phone->clear_record();
    const auto ran = run(run_direct_shell_command(client, serial, c.line));
    EXPECT_EQ(ran.has_value(), c.accepted) << c.line.size();
    if (!c.accepted) {
      EXPECT_EQ(ran.error().text(), "adb failed: invalid direct shell command");
      // The record was cleared at the top of the pass, so an empty list shows that the line was
      // refused before any request reached the phone.
      EXPECT_TRUE(phone->record().services.empty());
    }
  }
  // The serial is checked as well, and its error has no "adb failed" prefix.
  EXPECT_EQ(run(run_direct_shell_command(client, "bad serial", "echo")).error().text(),
            "invalid serial");
}

TEST_F(control_fallback, unsupported_and_invalid_events_report_the_adb_errors) {
  EXPECT_EQ(fall_back(InputEvent{InputEvent::Rotate{}}).error().message,
            "control event is not supported by the ADB fallback");
  EXPECT_EQ(fall_back(InputEvent{InputEvent::Tap{16385, 0}}).error().message,
            "control event payload is invalid");
  // Both refused events are still logged, although no shell command was run for either.
  EXPECT_EQ(events.all().size(), 2u);
  EXPECT_TRUE(shell_services().empty());
}

TEST_F(control_fallback, clipboard_goes_through_a_temporary_server_and_then_the_paste_key) {
  ASSERT_TRUE(fall_back(InputEvent{InputEvent::Clipboard{"from the viewer"}}));
  const auto record = server->record();
  ASSERT_EQ(record.launches.size(), 1u);
  EXPECT_EQ(record.launches[0].options.at("clipboard_autosync"), "false");
  EXPECT_EQ(record.clipboard, "from the viewer");
  ASSERT_EQ(record.controls.size(), 1u);
  // The temporary server is asked to set the clipboard without pasting; the paste comes from a key
  // event sent through adb.
  EXPECT_FALSE(record.controls[0].paste);
  // The paste key ran after the server was stopped.
  EXPECT_EQ(paste_keys(), 1u);
  // An exit code and an empty forward list show that the call left neither a running server nor a
  // port forward behind.
  EXPECT_TRUE(record.launches[0].exit_code.has_value());
  EXPECT_TRUE(forwards().empty());
}

TEST_F(control_fallback, wrong_acknowledgement_pastes_nothing_and_cleans_up) {
  // The temporary exchange fails at once on a foreign number, with an error of its own. A
  // persistent session passes such a number over and runs into its deadline.
  server->configure([](auto& config) { config.ack = scrcpy::AckMode::wrong_sequence; });
  const auto failed = fall_back(InputEvent{InputEvent::Clipboard{"abc"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "video stream did not become ready: invalid scrcpy clipboard acknowledgement");
  // Without a confirmed set, the paste key could insert whatever the clipboard held before, so it
  // is not sent.
  EXPECT_EQ(paste_keys(), 0u);
  EXPECT_TRUE(
      server->wait_for([](const auto& r) { return r.running == 0; }, kavro::testing::kHang));
  EXPECT_TRUE(forwards().empty());
}

TEST_F(control_fallback, withheld_acknowledgement_times_out) {
  server->configure([](auto& config) { config.ack = scrcpy::AckMode::withhold; });
  // Only the exchange's limit ends it; the start is as slow as a busy machine makes it.
  clipboard_limits.exchange = quick_clipboard_limits().exchange;
  const auto failed = fall_back(InputEvent{InputEvent::Clipboard{"abc"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "video stream did not become ready: clipboard acknowledgement timed out");
  EXPECT_EQ(paste_keys(), 0u);
  EXPECT_TRUE(forwards().empty());
}

TEST_F(control_fallback, temporary_server_ready_only_on_its_fourth_connection) {
  server->configure([](auto& config) { config.silent_first_connections = 3; });
  // Each silent connection runs out the byte wait: long enough for the fourth one's byte on a
  // busy machine, short enough for three of them in a case.
  clipboard_limits.byte_wait = 2s;
  // The fallback has to keep connecting: three connections stay silent and the fourth delivers the
  // byte.
  ASSERT_TRUE(fall_back(InputEvent{InputEvent::Clipboard{"late"}}));
  const auto record = server->record();
  EXPECT_EQ(record.refused, 3);
  EXPECT_EQ(record.clipboard, "late");
  EXPECT_EQ(paste_keys(), 1u);
}

TEST_F(control_fallback, temporary_server_failures_name_their_cause) {
  struct Case {
    std::function<void(scrcpy::ServerConfig&)> fault;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& c) { c.exit_at_once = true; },
       "video stream did not become ready: Android clipboard control did not become ready"},
      {[](auto& c) { c.close_first_connections = -1; },
       "video stream did not become ready: Android clipboard control did not become ready"},
  };
  // A server that closes every connection is given up at the readiness limit.
  clipboard_limits = quick_clipboard_limits();
  for (const auto& c : cases) {
    server->configure(c.fault);
    const auto failed = fall_back(InputEvent{InputEvent::Clipboard{"abc"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_TRUE(forwards().empty());
    // Assigning a fresh configuration clears the fault, so the next one is tested alone.
    server->configure([](scrcpy::ServerConfig& config) { config = scrcpy::ServerConfig(); });
  }
  // The sizes just outside the accepted range, empty and one byte over 65535. Both are refused
  // before the phone sees a request, so no server is started for them.
  for (const std::size_t size : {0u, 65536u}) {
    phone->clear_record();
    const auto refused = fall_back(InputEvent{InputEvent::Clipboard{std::string(size, 'a')}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "process error: invalid clipboard text");
    EXPECT_TRUE(phone->record().services.empty()) << size;
  }
}

} // namespace
} // namespace kavro::mirror::testing
