// Pointer and control events on a simulated phone running the emulated scrcpy server.
#include "core/async/task.hpp"
#include "local/control_events.hpp"
#include "local/device_lookup.hpp"
#include "local/local_commands.hpp"
#include "local/pointer_events.hpp"
#include "local/simulator/local_fixture.hpp"
#include "peers/phonesim/scrcpy_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <thread>

namespace kavro::local {
namespace {

using namespace std::chrono_literals;
using testing::local_error_of;
using testing::LocalSimulator;
namespace scrcpy = phonesim::scrcpy;

class LocalControl : public LocalSimulator {
protected:
  LocalControl() { private_server_at_start = true; }
  void SetUp() override {
    LocalSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    phone = add_phone(adb::kPrivateServerPort, "dev");
    ASSERT_NE(phone, nullptr);
    server = scrcpy::ScrcpyServer::install(*phone);
    serial = phone->emulator_serial();
    usb_device_states().record_change(serial, "device");
    pointer.session_limits = {.readiness = 1500ms, .probe_pause = 80ms, .byte_wait = 300ms};
    control.session_limits = pointer.session_limits;
  }
  void TearDown() override {
    run(mirror::remove_local_control_session(serial));
    phone.reset();
    LocalSimulator::TearDown();
  }

  std::string touch(PointerEvent event, std::string device_id = "dev") {
    return local_error_of(run(local_pointer_event(std::move(device_id), event, pointer)));
  }
  std::string act(adb::InputEvent event) {
    return local_error_of(run(local_control_event("dev", std::move(event), control)));
  }
  std::vector<scrcpy::ControlMessage> controls_of_type(std::uint8_t type) const {
    std::vector<scrcpy::ControlMessage> found;
    for (const auto& message : server->record().controls) {
      if (message.type == type)
        found.push_back(message);
    }
    return found;
  }
  bool controls_reach(std::uint8_t type, std::size_t count) const {
    return server->wait_for(
        [&](const scrcpy::ServerRecord& record) {
          return std::count_if(record.controls.begin(), record.controls.end(), [&](const auto& m) {
                   return m.type == type;
                 }) >= static_cast<std::ptrdiff_t>(count);
        },
        3s);
  }

  std::unique_ptr<phonesim::Device> phone;
  std::shared_ptr<scrcpy::ScrcpyServer> server;
  std::string serial;
  PointerSettings pointer;
  ControlSettings control;
};

constexpr std::string_view kSucceeded = "(succeeded)";

TEST_F(LocalControl, pointer_checks_the_phone_and_the_frame_before_anything_starts) {
  EXPECT_EQ(touch({0, 1, 1, 10, 10}, "other"), kNotThisUsbAccount);
  ASSERT_TRUE(shell::local_device_map().record_claimed_device("untracked", "emulator-5990"));
  EXPECT_EQ(touch({0, 1, 1, 10, 10}, "untracked"), kDeviceOffline);
  usb_device_states().record_change(serial, "offline");
  EXPECT_EQ(touch({0, 1, 1, 10, 10}), kDeviceOffline);
  usb_device_states().record_change(serial, "device");

  const PointerEvent refused[] = {
      {0, 10, 1, 10, 10}, {0, 1, 10, 10, 10},   {4, 1, 1, 10, 10},
      {0, 1, 1, 0, 10},   {0, 1, 1, 16385, 10}, {0, 1, 1, 10, 16385},
  };
  for (const auto& event : refused)
    EXPECT_EQ(touch(event), kPointerInvalid) << event.x << "," << event.width;
  EXPECT_TRUE(server->record().launches.empty());
}

TEST_F(LocalControl, pointer_writes_the_touch_through_one_stored_session) {
  struct Case {
    PointerEvent event;
    std::uint16_t pressure;
  };
  const Case cases[] = {
      {{0, 16383, 9, 16384, 10}, 0xFFFF},
      {{2, 5, 16383, 10, 16384}, 0xFFFF},
      {{1, 0, 0, 1, 1}, 0},
      {{3, 719, 1279, 720, 1280}, 0},
  };
  for (const auto& c : cases)
    ASSERT_EQ(touch(c.event), kSucceeded);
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
  EXPECT_EQ(server->record().launches.size(), 1u);
  // After the first touch no adb command runs per event.
  const auto shell_lines = phone->record().shell.size();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(touch({2, 3, 3, 10, 10}), kSucceeded);
  EXPECT_EQ(phone->record().shell.size(), shell_lines);
}

TEST_F(LocalControl, two_first_touches_start_one_session) {
  auto executor = async::default_runtime().executor();
  auto first = boost::asio::co_spawn(
      executor, local_pointer_event("dev", {0, 1, 1, 10, 10}, pointer), boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      executor, local_pointer_event("dev", {2, 2, 2, 10, 10}, pointer), boost::asio::use_future);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server->record().launches.size(), 1u);
  EXPECT_TRUE(controls_reach(2, 2));
}

TEST_F(LocalControl, a_reconnection_while_a_touch_waits_refuses_it) {
  ASSERT_EQ(touch({0, 1, 1, 10, 10}), kSucceeded);
  auto session = run(mirror::local_control_sessions().find(serial));
  ASSERT_NE(session, nullptr);
  auto held = run(session->lock.lock());
  auto waiting = boost::asio::co_spawn(async::default_runtime().executor(),
                                       local_pointer_event("dev", {2, 1, 1, 10, 10}, pointer),
                                       boost::asio::use_future);
  for (int i = 0; i < 200 && session->lock.waiter_count() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(session->lock.waiter_count(), 1u);
  usb_device_states().record_change(serial, "device");
  held.unlock();
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDeviceOfflineOrReconnected);
  // A touch after the reconnection is no error.
  EXPECT_EQ(touch({1, 1, 1, 10, 10}), kSucceeded);
}

TEST_F(LocalControl, control_events_take_their_routes) {
  EXPECT_EQ(act({adb::InputEvent::Screenshot{}}),
            "本机控制失败：control event is not supported by the ADB fallback");
  EXPECT_EQ(act({adb::InputEvent::Tap{16385, 1}}),
            "本机控制失败：control event payload is invalid");
  EXPECT_TRUE(server->record().launches.empty()) << "the adb route starts no session";
  // The text route refuses an empty text on the session, which then leaves the table.
  EXPECT_EQ(act({adb::InputEvent::Text{""}}), "本机文字输入失败：process error: invalid text");
  EXPECT_EQ(run(mirror::local_control_sessions().find(serial)), nullptr);
  server->clear_record();

  EXPECT_EQ(act({adb::InputEvent::Tap{16384, 7}}), kSucceeded);
  const auto inputs = phone->record().inputs;
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].verb, "tap");

  // A rotate starts and stores the session that a touch then reuses.
  EXPECT_EQ(act({adb::InputEvent::Rotate{}}), kSucceeded);
  ASSERT_TRUE(controls_reach(11, 1));
  EXPECT_EQ(controls_of_type(11)[0].bytes, std::string(1, '\x0b'));
  EXPECT_EQ(touch({0, 1, 1, 10, 10}), kSucceeded);
  EXPECT_EQ(act({adb::InputEvent::Text{"hi"}}), kSucceeded);
  EXPECT_EQ(server->record().launches.size(), 1u);
  ASSERT_TRUE(controls_reach(1, 1));
  EXPECT_EQ(controls_of_type(1)[0].text, "hi");

  // After the phone's session was removed the next rotate starts another.
  EXPECT_EQ(local_error_of(run(disconnect_local_capture("dev"))), kSucceeded);
  EXPECT_EQ(run(mirror::local_control_sessions().find(serial)), nullptr);
  EXPECT_EQ(local_error_of(run(disconnect_local_capture("dev"))), kSucceeded);
  EXPECT_EQ(local_error_of(run(disconnect_local_capture("nope"))), kNoUsbDataConnection);
  EXPECT_EQ(act({adb::InputEvent::Rotate{}}), kSucceeded);
  EXPECT_EQ(server->record().launches.size(), 2u);
}

TEST_F(LocalControl, connection_and_reconnection_commands_follow_the_listing) {
  EXPECT_EQ(run(local_device_connected("dev", 10ms)), true);
  EXPECT_EQ(run(local_device_connected("nope", 10ms)), false);

  ASSERT_TRUE(shell::local_device_map().record_claimed_device("C", serial));
  ASSERT_TRUE(shell::local_device_map().record_claimed_device("b", serial));
  ASSERT_TRUE(shell::local_device_map().record_claimed_device("gone", "emulator-5990"));
  auto ids = run(local_connected_device_ids());
  ASSERT_TRUE(ids) << ids.error().message;
  // record_claimed_device evicts earlier ids of a serial: "b" is its last.
  EXPECT_EQ(*ids, std::vector<std::string>{"b"});

  auto reset = run(reset_reconnected_local_capture(serial));
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(*reset, std::optional<std::string>("b"));
  auto upper = serial;
  upper[0] = 'E';
  reset = run(reset_reconnected_local_capture(upper));
  ASSERT_TRUE(reset);
  EXPECT_FALSE(*reset);
}

} // namespace
} // namespace kavro::local
