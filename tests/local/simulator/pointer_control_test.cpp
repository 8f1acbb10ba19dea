// Pointer and control events on a simulated phone running the emulated scrcpy server.
#include "core/async/task.hpp"
#include "local/detail/clipboard_bridge.hpp"
#include "local/detail/control_events.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/pointer_events.hpp"
#include "local/local_commands.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/simulator/local_fixture.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gmock/gmock.h>
#include <mutex>
#include <thread>

namespace kavro::local {
namespace {

using namespace std::chrono_literals;
using testing::local_error_of;
using testing::LocalSimulator;
namespace scrcpy = phonesim::scrcpy;

// Drives the local pointer, control and clipboard commands against a simulated phone whose
// emulated scrcpy server records launches and control messages. touch() and act() run one command
// to its end and reduce the result to a text, and the tests then compare the server's or the
// phone's record with what was sent. Commands for one serial share a session in
// local.control_sessions(), so the launch count tells whether it was reused. The clipboard tests
// add a bridge that carries phone texts to a fake app, with its trace lines caught by
// RecordedLines. Teardown goes bridge, session, phone, then base fixture.
class LocalControl : public LocalSimulator {
protected:
  LocalControl() { private_server_at_start = true; }
  void SetUp() override {
    LocalSimulator::SetUp();
    // A failed ASSERT or a skip in the base SetUp only returns from that function, so it has to be
    // asked for here before the phone is added.
    if (IsSkipped() || HasFatalFailure())
      return;
    phone = add_phone(adb::kPrivateServerPort, "dev");
    ASSERT_NE(phone, nullptr);
    server = scrcpy::ScrcpyServer::install(*phone);
    serial = phone->emulator_serial();
    // The state is recorded by hand, as generation 1 of this serial. Without an entry in state
    // "device" the commands answer kDeviceOffline.
    local.usb_states().record_change(serial, "device");
    // A connection given up before its byte arrives ends the server: every wait is long.
    pointer.session_limits = {.readiness = kavro::testing::kGenerousLimit,
                              .probe_pause = 80ms,
                              .byte_wait = kavro::testing::kGenerousLimit};
    control.session_limits = pointer.session_limits;
  }
  void TearDown() override {
    // The session is removed while the phone it talks to still exists.
    run(local.control_sessions().remove(serial));
    phone.reset();
    LocalSimulator::TearDown();
  }

  // Blocks until the command has finished. The default id is the one SetUp registered the phone
  // under; another id tests the account check.
  std::string touch(PointerEvent event, std::string device_id = "dev") {
    return local_error_of(run(local_pointer_event(local, std::move(device_id), event, pointer)));
  }
  std::string act(adb::InputEvent event) {
    return local_error_of(run(local_control_event(local, "dev", std::move(event), control)));
  }
  // Filters what has arrived so far, in order of arrival, without waiting. Call controls_reach()
  // first, or a message still on its way is missed.
  std::vector<scrcpy::ControlMessage> controls_of_type(std::uint8_t type) const {
    std::vector<scrcpy::ControlMessage> found;
    for (const auto& message : server->record().controls) {
      if (message.type == type)
        found.push_back(message);
    }
    return found;
  }
  // Waits for at least `count` messages of the type, so it also holds when more came. Tests that
  // need an exact number check the size afterwards.
  bool controls_reach(std::uint8_t type, std::size_t count) const {
    return server->wait_for(
        [&](const scrcpy::ServerRecord& record) {
          // count_if returns a signed difference, hence the cast of `count`.
          return std::count_if(record.controls.begin(), record.controls.end(), [&](const auto& m) {
                   return m.type == type;
                 }) >= static_cast<std::ptrdiff_t>(count);
        },
        kavro::testing::kHang);
  }

  std::unique_ptr<phonesim::Device> phone;
  std::shared_ptr<scrcpy::ScrcpyServer> server;
  std::string serial;
  PointerSettings pointer;
  ControlSettings control;
};

// What local_error_of gives for a result without an error, so that success and failure are
// compared in the same way.
constexpr std::string_view kSucceeded = "(succeeded)";

TEST_F(LocalControl, pointer_checks_the_phone_and_the_frame_before_anything_starts) {
  EXPECT_EQ(touch({0, 1, 1, 10, 10}, "other"), kNotThisUsbAccount);
  // "other" is in no map and fails the account check. "untracked" passes that check but its serial
  // has no recorded state, so it gets one step further and is refused as offline.
  ASSERT_TRUE(local.devices().map().record_claimed_device("untracked", "emulator-5990"));
  EXPECT_EQ(touch({0, 1, 1, 10, 10}, "untracked"), kDeviceOffline);
  local.usb_states().record_change(serial, "offline");
  EXPECT_EQ(touch({0, 1, 1, 10, 10}), kDeviceOffline);
  local.usb_states().record_change(serial, "device");

  // The fields are action, x, y, width and height, and each entry breaks one rule. A position must
  // be below its frame size, so x = 10 in a width of 10 is out while 9 would pass. Action 4 is
  // past the last accepted one, 3, and a size must lie between 1 and 16384.
  const PointerEvent refused[] = {
      {0, 10, 1, 10, 10}, {0, 1, 10, 10, 10},   {4, 1, 1, 10, 10},
      {0, 1, 1, 0, 10},   {0, 1, 1, 16385, 10}, {0, 1, 1, 10, 16385},
  };
  for (const auto& event : refused)
    EXPECT_EQ(touch(event), kPointerInvalid) << event.x << "," << event.width;
  // Every refusal above came before a session was started, so none of them cost a launch.
  EXPECT_TRUE(server->record().launches.empty());
}

TEST_F(LocalControl, pointer_writes_the_touch_through_one_stored_session) {
  struct Case {
    PointerEvent event;
    std::uint16_t pressure;
  };
  // Accepted extremes: the last position in the largest width and height, the single position of a
  // 1 by 1 frame, and the far corner of a 720 by 1280 one. Actions 0 and 2 carry full pressure, 1
  // and 3 carry none.
  const Case cases[] = {
      {{0, 16383, 9, 16384, 10}, 0xFFFF},
      {{2, 5, 16383, 10, 16384}, 0xFFFF},
      {{1, 0, 0, 1, 1}, 0},
      {{3, 719, 1279, 720, 1280}, 0},
  };
  for (const auto& c : cases)
    ASSERT_EQ(touch(c.event), kSucceeded);
  // A finished command does not mean that the server has read its message yet, so the test waits
  // before it takes the list.
  ASSERT_TRUE(controls_reach(2, 4));
  const auto touches = controls_of_type(2);
  ASSERT_EQ(touches.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& sent = touches[i];
    const auto& expected = cases[i];
    EXPECT_EQ(sent.bytes.size(), 32u);
    EXPECT_EQ(sent.action, expected.event.action);
    EXPECT_EQ(sent.x, expected.event.x);
    EXPECT_EQ(sent.y, expected.event.y);
    EXPECT_EQ(sent.width, expected.event.width);
    EXPECT_EQ(sent.height, expected.event.height);
    EXPECT_EQ(sent.pressure, expected.pressure);
    EXPECT_EQ(sent.pointer_id, -2);
  }
  // Four touches, one launch: the first started the session and the other three found it in the
  // table.
  EXPECT_EQ(server->record().launches.size(), 1u);
  // After the first touch no adb command runs per event.
  const auto shell_lines = phone->record().shell.size();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(touch({2, 3, 3, 10, 10}), kSucceeded);
  EXPECT_EQ(phone->record().shell.size(), shell_lines);
}

TEST_F(LocalControl, two_first_touches_start_one_session) {
  // run() would finish the first touch before the second began. Spawning both on the runtime lets
  // the second arrive while the first may still be starting the session.
  auto executor = async::default_runtime().executor();
  auto first =
      boost::asio::co_spawn(executor, local_pointer_event(local, "dev", {0, 1, 1, 10, 10}, pointer),
                            boost::asio::use_future);
  auto second =
      boost::asio::co_spawn(executor, local_pointer_event(local, "dev", {2, 2, 2, 10, 10}, pointer),
                            boost::asio::use_future);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Both touches have to end up on the same session; if each started its own there would be two
  // launches here.
  EXPECT_EQ(server->record().launches.size(), 1u);
  EXPECT_TRUE(controls_reach(2, 2));
}

TEST_F(LocalControl, a_reconnection_while_a_touch_waits_refuses_it) {
  ASSERT_EQ(touch({0, 1, 1, 10, 10}), kSucceeded);
  auto session = run(local.control_sessions().find(serial));
  ASSERT_NE(session, nullptr);
  // Holding the session's lock from the test stops the next touch at the point where it queues for
  // its turn.
  auto held = run(session->lock.lock());
  auto waiting = boost::asio::co_spawn(
      async::default_runtime().executor(),
      local_pointer_event(local, "dev", {2, 1, 1, 10, 10}, pointer), boost::asio::use_future);
  // The touch must already be queued when the state changes. Were the change recorded earlier, the
  // touch could start with the new generation and succeed.
  ASSERT_TRUE(async::testing::eventually([&] { return session->lock.waiter_count() != 0; }));
  ASSERT_EQ(session->lock.waiter_count(), 1u);
  // The state stays "device", but each recorded change raises the generation, so this counts as a
  // reconnection. The queued touch belongs to the generation before it and is refused once it gets
  // the lock.
  local.usb_states().record_change(serial, "device");
  held.unlock();
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDeviceOfflineOrReconnected);
  // A touch after the reconnection is no error.
  EXPECT_EQ(touch({1, 1, 1, 10, 10}), kSucceeded);
}

TEST_F(LocalControl, control_events_take_their_routes) {
  // Screenshot and Tap take the adb route, Text and Rotate the session route. The route shows in
  // the error's prefix and in whether a launch is recorded.
  EXPECT_EQ(act({adb::InputEvent::Screenshot{}}),
            "本机控制失败：control event is not supported by the ADB fallback");
  // One above the largest accepted coordinate; the tap at 16384 further down goes through.
  EXPECT_EQ(act({adb::InputEvent::Tap{16385, 1}}),
            "本机控制失败：control event payload is invalid");
  EXPECT_TRUE(server->record().launches.empty()) << "the adb route starts no session";
  // The text route refuses an empty text on the session, which then leaves the table.
  EXPECT_EQ(act({adb::InputEvent::Text{""}}), "本机文字输入失败：process error: invalid text");
  EXPECT_EQ(run(local.control_sessions().find(serial)), nullptr);
  // The refused text had a session started for it. Clearing the record lets the launch count below
  // begin at zero.
  server->clear_record();

  EXPECT_EQ(act({adb::InputEvent::Tap{16384, 7}}), kSucceeded);
  // An adb tap shows up among the phone's own inputs, not among the server's control messages.
  const auto inputs = phone->record().inputs;
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].verb, "tap");

  // A rotate starts and stores the session that a touch then reuses.
  EXPECT_EQ(act({adb::InputEvent::Rotate{}}), kSucceeded);
  ASSERT_TRUE(controls_reach(11, 1));
  // The rotate message is its type byte alone: 0x0b is 11, the type waited for above.
  EXPECT_EQ(controls_of_type(11)[0].bytes, std::string(1, '\x0b'));
  EXPECT_EQ(touch({0, 1, 1, 10, 10}), kSucceeded);
  EXPECT_EQ(act({adb::InputEvent::Text{"hi"}}), kSucceeded);
  // Rotate, touch and text together made one launch, so the session is shared across commands and
  // not only among touches.
  EXPECT_EQ(server->record().launches.size(), 1u);
  ASSERT_TRUE(controls_reach(1, 1));
  EXPECT_EQ(controls_of_type(1)[0].text, "hi");

  // After the phone's session was removed the next rotate starts another.
  EXPECT_EQ(local_error_of(run(disconnect_local_capture(local, "dev"))), kSucceeded);
  EXPECT_EQ(run(local.control_sessions().find(serial)), nullptr);
  // Disconnecting a known phone that has no session left is a success; only an id without a phone
  // is an error.
  EXPECT_EQ(local_error_of(run(disconnect_local_capture(local, "dev"))), kSucceeded);
  EXPECT_EQ(local_error_of(run(disconnect_local_capture(local, "nope"))), kNoUsbDataConnection);
  EXPECT_EQ(act({adb::InputEvent::Rotate{}}), kSucceeded);
  EXPECT_EQ(server->record().launches.size(), 2u);
}

TEST_F(LocalControl, connection_and_reconnection_commands_follow_the_listing) {
  EXPECT_EQ(run(local_device_connected(local, "dev", 10ms)), true);
  EXPECT_EQ(run(local_device_connected(local, "nope", 10ms)), false);

  // "C" takes the serial over from "dev", and "b" then takes it from "C". "gone" keeps its own
  // serial, but no phone with that serial is connected, so the listing leaves it out.
  ASSERT_TRUE(local.devices().map().record_claimed_device("C", serial));
  ASSERT_TRUE(local.devices().map().record_claimed_device("b", serial));
  ASSERT_TRUE(local.devices().map().record_claimed_device("gone", "emulator-5990"));
  auto ids = run(local_connected_device_ids(local));
  ASSERT_TRUE(ids) << ids.error().message;
  // record_claimed_device evicts earlier ids of a serial: "b" is its last.
  EXPECT_EQ(*ids, std::vector<std::string>{"b"});

  auto reset = run(reset_reconnected_local_capture(local, serial));
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(*reset, std::optional<std::string>("b"));
  auto upper = serial;
  // Serials are compared with case: "Emulator-..." matches no entry.
  upper[0] = 'E';
  reset = run(reset_reconnected_local_capture(local, upper));
  ASSERT_TRUE(reset);
  // The call itself succeeded; the empty optional inside says that no device id belongs to this
  // serial.
  EXPECT_FALSE(*reset);
}

// The lines a bridge wrote, without their time; a gate can hold the bridge at one line.
class RecordedLines {
public:
  // The returned function keeps a pointer to this object, so the object must outlive every bridge
  // that was given the sink.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      const auto blank = line.find(' ');
      EXPECT_NE(blank, std::string::npos);
      // The time must be one or more digits up to the first blank. "123 [X] {}" is kept as "[X]
      // {}".
      EXPECT_TRUE(blank > 0 && line.find_first_not_of("0123456789") == blank) << line;
      const auto rest = line.substr(blank + 1);
      // The gate is copied under the lock and waited on outside it. Waiting with mutex_ held would
      // block lines() and release(), and release() is what opens the gate.
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mutex_);
        // The line is stored before the wait, so reach() can tell the test that the bridge has
        // arrived at the gate.
        lines_.push_back(rest);
        if (rest.starts_with(hold_at_))
          gate = gate_;
      }
      // Without a matching line the future has no shared state, and waiting on such a future is
      // undefined.
      if (gate.valid())
        gate.wait();
    };
  }
  // Holds the bridge when it writes a line that starts with `prefix`, until release().
  void hold_at(std::string prefix) {
    std::lock_guard lock(mutex_);
    hold_at_ = std::move(prefix);
    gate_ = opened_.get_future().share();
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Setting a promise twice throws. The flag lets the destructor call release() again after a
    // test has done so.
    if (!released_)
      opened_.set_value();
    released_ = true;
  }
  ~RecordedLines() { release(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts all lines so far, not new ones, and is satisfied by more than `count`.
  bool reach(std::size_t count) const {
    return async::testing::eventually([&] { return lines().size() >= count; });
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string hold_at_ = "\n"; // no line starts with it
  std::promise<void> opened_;
  bool released_ = false;
  std::shared_future<void> gate_;
};

// Adds a clipboard bridge to the phone fixture. The bridge sends to `app` and traces into
// `recorded`, so both have to stay alive until TearDown has switched it off.
class LocalClipboard : public LocalControl {
protected:
  void SetUp() override {
    LocalControl::SetUp();
    // Copied after the base SetUp, which is where the long limits are filled in.
    clipboard.session_limits = pointer.session_limits;
    clipboard.diagnostics = recorded.sink();
  }
  void TearDown() override {
    // The bridge reads from the phone's session, so it is switched off before the base TearDown
    // removes that session.
    run(set_active_local_clipboard(app, local, std::nullopt, clipboard));
    LocalControl::TearDown();
  }
  // A device id moves the bridge to that phone; nullopt switches it off.
  std::string activate(std::optional<std::string> device_id) {
    return local_error_of(
        run(set_active_local_clipboard(app, local, std::move(device_id), clipboard)));
  }
  // Builds a line as the sink stores it, so name "A" with fields "{}" gives "[A] {}". The whole
  // text is compared, so callers must write the JSON keys in alphabetical order, as the bridge
  // does.
  std::string line(std::string_view name, const std::string& fields) const {
    return "[" + std::string(name) + "] " + fields;
  }
  bool events_reach(std::size_t count) const {
    return async::testing::eventually([&] { return app.events().size() >= count; });
  }

  kavro::testing::FakeAppHandle app;
  RecordedLines recorded;
  ClipboardBridgeSettings clipboard;
};

TEST_F(LocalClipboard, forwards_the_phone_texts_and_traces_each_step) {
  ASSERT_EQ(activate("dev"), kSucceeded);
  const std::string at = "\"serial\":\"" + serial + "\"";
  // Read without waiting: the start line is already written when the activation returns.
  ASSERT_EQ(recorded.lines(),
            std::vector<std::string>{line("SCRCPY_READER_START", "{\"deviceId\":\"dev\"," + at +
                                                                     ",\"status\":\"Running\"}")});
  // Five characters, six bytes; then a text of exactly the largest size.
  const std::string accented = "h\xc3\xa9llo";
  const std::string largest(262144, 'a');
  ASSERT_GE(server->set_device_clipboard(accented), 1);
  ASSERT_TRUE(events_reach(1));
  ASSERT_GE(server->set_device_clipboard(largest), 1);
  ASSERT_TRUE(events_reach(2));
  const auto events = app.events();
  EXPECT_EQ(events[0].name, "device-clipboard");
  EXPECT_EQ(events[0].payload_json, "{\"device_id\":\"dev\",\"text\":\"" + accented + "\"}");
  // The 29 extra characters are the JSON around the text, {"device_id":"dev","text":""}. The
  // letter a needs no escape, so the text itself keeps its length.
  EXPECT_EQ(events[1].payload_json.size(), largest.size() + 29);
  // One start line and three lines for each of the two texts: 1 + 2 * 3 = 7.
  ASSERT_TRUE(recorded.reach(7));
  const auto lines = recorded.lines();
  // textLength is 5 for six bytes, so characters are counted. The fourth line belongs to the
  // second text and shows the sequence going on to 2.
  const std::vector<std::string> first_text{
      line("CLIPBOARD_ANDROID_EVENT",
           "{\"deviceId\":\"dev\",\"sequence\":1," + at + ",\"textLength\":5}"),
      line("CLIPBOARD_LOCAL_ROUTE", "{\"active\":true,\"deviceId\":\"dev\",\"textLength\":5}"),
      line("CLIPBOARD_SHELL_EMIT_OK", "{\"deviceId\":\"dev\",\"event\":\"device-clipboard\","
                                      "\"target\":\"app\",\"textLength\":5}"),
      line("CLIPBOARD_ANDROID_EVENT",
           "{\"deviceId\":\"dev\",\"sequence\":2," + at + ",\"textLength\":262144}"),
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), first_text);

  // One byte more: the session's reader refuses it and stops, which ends the bridge.
  ASSERT_GE(server->set_device_clipboard(largest + "a"), 1);
  // Only an error and a stop line follow the seven. The refused text gets no
  // CLIPBOARD_ANDROID_EVENT line and no event.
  ASSERT_TRUE(recorded.reach(9));
  const auto stopped = recorded.lines();
  EXPECT_EQ(stopped[7], line("SCRCPY_READER_ERROR", "{\"deviceId\":\"dev\",\"reason\":"
                                                    "\"clipboard-too-large\"," +
                                                        at + "}"));
  EXPECT_EQ(stopped[8], line("SCRCPY_READER_STOP", "{\"deviceId\":\"dev\",\"reason\":"
                                                   "\"clipboard-too-large\"," +
                                                       at + "}"));
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(LocalClipboard, a_text_the_page_does_not_take_is_logged_as_failed_and_the_bridge_goes_on) {
  ASSERT_EQ(activate("dev"), kSucceeded);
  app.refuse_events("the page is not attached");
  ASSERT_GE(server->set_device_clipboard("lost"), 1);
  // The start line, the event line, the route line and then the failure, which is therefore at
  // index 3.
  ASSERT_TRUE(recorded.reach(4));
  EXPECT_EQ(recorded.lines()[3],
            line("CLIPBOARD_SHELL_EMIT_FAILED",
                 "{\"deviceId\":\"dev\",\"error\":\"the page is not attached\","
                 "\"event\":\"device-clipboard\",\"target\":\"app\",\"textLength\":4}"));
  app.refuse_events(std::nullopt);
  ASSERT_GE(server->set_device_clipboard("kept"), 1);
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(app.events()[0].payload_json, "{\"device_id\":\"dev\",\"text\":\"kept\"}");
  // The success line is written after the event is sent, so seeing the event is not enough to read
  // it. Index 6 is the last of the second text's three lines.
  ASSERT_TRUE(recorded.reach(7));
  EXPECT_TRUE(recorded.lines()[6].starts_with("[CLIPBOARD_SHELL_EMIT_OK] ")) << recorded.lines()[6];
}

TEST_F(LocalClipboard, a_bridge_that_falls_behind_reports_the_skipped_texts) {
  ASSERT_EQ(activate("dev"), kSucceeded);
  auto session = run(local.control_sessions().find(serial));
  ASSERT_NE(session, nullptr);
  // A second subscriber shows when the phone's texts have all been taken in.
  auto witness = session->session.subscribe_clipboard_events();
  // The bridge is held inside its first text, then nineteen more come.
  recorded.hold_at("[CLIPBOARD_ANDROID_EVENT]");
  ASSERT_GE(server->set_device_clipboard("text 1"), 1);
  // The second line is the one the bridge is held at. It has then taken "text 1" out of the
  // channel, so that text cannot be among the dropped ones.
  ASSERT_TRUE(recorded.reach(2));
  for (int i = 2; i <= 20; ++i)
    ASSERT_GE(server->set_device_clipboard("text " + std::to_string(i)), 1);
  // The witness reads from the same bounded channel and may itself be told that it lagged; that is
  // expected and the loop reads on. Once it gets "text 20", all texts have been put in the
  // channel. Any other error fails the test.
  for (;;) {
    auto text = run(witness.recv());
    if (text && *text == "text 20")
      break;
    ASSERT_TRUE(text || text.error().kind() == async::broadcast::RecvError::Kind::lagged);
  }
  // The bridge took the first text; of the nineteen after it the channel kept sixteen.
  recorded.release();
  // One text from before the hold and the sixteen that the channel kept.
  ASSERT_TRUE(events_reach(17));
  const auto lines = recorded.lines();
  // 19 - 16 = 3 skipped: texts 2, 3 and 4. The next event after "text 1" is therefore "text 5".
  const auto lagged = line("SCRCPY_READER_ERROR", "{\"deviceId\":\"dev\",\"reason\":"
                                                  "\"clipboard-events-lagged\",\"serial\":\"" +
                                                      serial + "\",\"skipped\":3}");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lagged), 1);
  const auto events = app.events();
  EXPECT_EQ(events[0].payload_json, "{\"device_id\":\"dev\",\"text\":\"text 1\"}");
  EXPECT_EQ(events[1].payload_json, "{\"device_id\":\"dev\",\"text\":\"text 5\"}");
}

TEST_F(LocalClipboard, activating_the_same_phone_again_starts_a_new_count_on_its_session) {
  ASSERT_EQ(activate("dev"), kSucceeded);
  ASSERT_GE(server->set_device_clipboard("one"), 1);
  ASSERT_TRUE(events_reach(1));
  ASSERT_EQ(activate("dev"), kSucceeded);
  ASSERT_GE(server->set_device_clipboard("two"), 1);
  ASSERT_TRUE(events_reach(2));
  // Each activation gives a start line and three lines for its one text, 2 * 4 = 8, so the second
  // start is at index 4.
  ASSERT_TRUE(recorded.reach(8));
  const auto lines = recorded.lines();
  EXPECT_TRUE(lines[4].starts_with("[SCRCPY_READER_START] ")) << lines[4];
  // The sequence belongs to the bridge and not to the session: it is 1 again although the session
  // has already delivered a text.
  EXPECT_EQ(lines[5], line("CLIPBOARD_ANDROID_EVENT", "{\"deviceId\":\"dev\",\"sequence\":1,"
                                                      "\"serial\":\"" +
                                                          serial + "\",\"textLength\":3}"));
  EXPECT_EQ(app.events()[1].payload_json, "{\"device_id\":\"dev\",\"text\":\"two\"}");
  EXPECT_EQ(app.events().size(), 2u) << "the first bridge forwards nothing more";
  EXPECT_EQ(server->record().launches.size(), 1u);
}

TEST_F(LocalClipboard, switching_off_or_to_an_unknown_phone_stops_the_bridge) {
  ASSERT_EQ(activate("dev"), kSucceeded);
  ASSERT_EQ(activate(std::nullopt), kSucceeded);
  // Switching off with no bridge running succeeds as well.
  ASSERT_EQ(activate(std::nullopt), kSucceeded);
  EXPECT_EQ(recorded.lines().size(), 1u) << "switching off writes no line";
  ASSERT_EQ(activate("dev"), kSucceeded);
  // The refused activation still ends the bridge that was running; a failed switch does not fall
  // back to the former phone.
  EXPECT_EQ(activate("other"), kNotThisUsbAccount);
  // Neither bridge forwards the next text, and the session stays for the other commands.
  ASSERT_GE(server->set_device_clipboard("after"), 1);
  EXPECT_EQ(touch({0, 1, 1, 10, 10}), kSucceeded);
  ASSERT_TRUE(controls_reach(2, 1));
  EXPECT_TRUE(app.events().empty());
  // The two start lines of the two activations; "after" has added nothing.
  EXPECT_EQ(recorded.lines().size(), 2u);
  EXPECT_EQ(server->record().launches.size(), 1u);
}

} // namespace
} // namespace kavro::local
