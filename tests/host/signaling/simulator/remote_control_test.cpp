// Control events over signaling against the real adb server and a simulated phone.
#include "adb/private_server.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/manual_time.hpp"
#include "host/signaling/detail/signal_dispatch.hpp"
#include "mirror/control_execution.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <mutex>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using async::testing::eventually;

// Splices `event` in as raw JSON, so it must be a complete object; the serial is not escaped
// either. Serial "p", sequence 1 and event {} give
// {"type":"control","adb_serial":"p","sequence":1,"event":{}}.
std::string remote_control_text(std::string_view serial, std::int64_t sequence,
                                std::string_view event) {
  return std::string(R"({"type":"control","adb_serial":")") + std::string(serial) +
         R"(","sequence":)" + std::to_string(sequence) + R"(,"event":)" + std::string(event) + "}";
}

// Feeds control messages straight into dispatch_signal and judges them by two traces: what the
// simulated phone recorded and the lines the host context wrote. Time and the control sessions
// belong to the fixture, so they carry over when a case replaces the signaling context.
class RemoteControl : public mirror::testing::MirrorSimulator {
protected:
  void SetUp() override {
    MirrorSimulator::SetUp();
    // The base can skip or fail without leaving a phone to work with, so nothing further is built
    // then.
    if (IsSkipped() || HasFatalFailure())
      return;
    new_connection();
    options_.endpoint_ready = [] { return true; };
    // Does nothing, so the events sent here feed no activity tracking.
    options_.observe_activity = [](const HostRuntime&, std::string_view) {};
    // Gestures wait on the context's time, the case's.
    options_.control.rule = {
        .persistent = {.session_limits = mirror::testing::generous_session_limits(),
                       .write_deadline = kavro::testing::kGenerousLimit},
        .fallback = {.clipboard_limits = mirror::testing::generous_clipboard_limits(),
                     .direct_shell_timeout = kavro::testing::kGenerousLimit},
        .persistent_log = events_.sink(),
        .fallback_log = events_.sink()};
  }
  // The context of a new signaling connection; the earlier one ends.
  void new_connection() {
    // The context gets the sending end and the fixture keeps the receiving one, which lets a case
    // check that nothing was sent back.
    auto [sender, receiver] = async::mpsc::channel<std::string>(8);
    outgoing_.emplace(std::move(receiver));
    // reset() stores the new context before it destroys the old one, so both exist for a moment.
    // They share time_, sessions_ and lines_, so a line written on behalf of the old connection
    // still shows up in lines().
    context_.reset(new SignalingContext{
        adb_path(), server_file(),
        make_host_runtime(testing::test_host_context({.lines =
                                                          [this](std::string_view line) {
                                                            std::lock_guard lock(mutex_);
                                                            lines_.emplace_back(line);
                                                          },
                                                      .time = &time_,
                                                      .control_sessions = &sessions_}),
                          adb_path(), server_file()),
        std::move(sender)});
  }
  // Returns once the message is accepted, not once the phone has run it: a long press is still
  // holding when this comes back. Cases must wait for the phone's record or for phone_idle().
  void dispatch(std::string_view target, std::int64_t sequence, std::string_view event) {
    auto ended =
        run(dispatch_signal(remote_control_text(target, sequence, event), *context_, options_));
    EXPECT_EQ(ended, std::nullopt);
  }
  // Every event for the phone has run to its end.
  bool phone_idle(const std::string& target) {
    // Asks the current context only. After new_connection() it says nothing about an event the
    // earlier context started.
    return eventually([&] { return context_->control_lanes.idle(target); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Stands still until a case advances it. It is declared, like sessions_, ahead of context_,
  // which holds pointers to both, so the two are destroyed after it.
  async::ManualTime time_{async::ManualTime::Sleeps::wait};
  mirror::PersistentControlSessionMap sessions_{async::default_runtime()};
  kavro::testing::RecordedEvents events_;
  std::unique_ptr<SignalingContext> context_;
  std::optional<async::mpsc::Receiver<std::string>> outgoing_;
  DispatchOptions options_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr std::string_view kTap = R"({"type":"tap","payload":{"x":120,"y":340}})";
// The hold of 2000 ms is what the cases end with advance(2s); change both together.
constexpr std::string_view kLongPress =
    R"({"type":"long_press","payload":{"x":5,"y":6,"duration_ms":2000}})";

TEST_F(RemoteControl, a_tap_reaches_the_phone_without_a_line) {
  dispatch(serial, 1, kTap);
  // One tap makes two control records, touch down and touch up.
  ASSERT_TRUE(server->wait_for([](const auto& record) { return record.controls.size() >= 2; },
                               kavro::testing::kHang));
  const auto controls = server->record().controls;
  EXPECT_EQ(controls[0].x, 120u);
  EXPECT_EQ(controls[0].y, 340u);
  // Waiting for the end first means a line written late by the tap would be caught below.
  ASSERT_TRUE(phone_idle(serial));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(outgoing_->try_recv()); // nothing goes back to the cloud
}

TEST_F(RemoteControl, events_that_waited_behind_a_busy_phone_are_discarded) {
  dispatch(serial, 1, kLongPress);
  // The press holds the phone through its hold.
  ASSERT_TRUE(eventually([&] { return time_.sleeper_count() == 1; }));
  dispatch(serial, 2, kTap);
  dispatch(serial, 3, kTap);
  // One step does two things: it ends the press and makes both taps two seconds old, so they are
  // stale when their turn comes.
  time_.advance(2s);
  ASSERT_TRUE(phone_idle(serial));
  const std::string stale = std::string(kStaleControlPrefix) + serial;
  EXPECT_EQ(lines(), (std::vector<std::string>{stale, stale}));
  // Only the press's touch down and up reached the phone (the relay may still carry the up).
  ASSERT_TRUE(server->wait_for([](const auto& record) { return record.controls.size() >= 2; },
                               kavro::testing::kHang));
  EXPECT_EQ(server->record().controls.size(), 2u);
}

TEST_F(RemoteControl, a_full_lane_pushes_its_oldest_events_out_with_a_line_each) {
  dispatch(serial, 1, kLongPress);
  ASSERT_TRUE(eventually([&] { return time_.sleeper_count() == 1; }));
  // Sends two taps more than the lane holds; the running press takes no place in it. With a bound
  // of 4, sequences 2 to 7 would go out, and 2 and 3 would be pushed out.
  for (std::int64_t sequence = 2; sequence < 2 + std::int64_t{kControlLaneBound} + 2; ++sequence)
    dispatch(serial, sequence, kTap);
  const std::string superseded = std::string(kSupersededControlPrefix) + serial;
  // Checked without waiting and before time moves: these lines are written by the time the
  // dispatch that overflows the lane returns.
  EXPECT_EQ(lines(), (std::vector<std::string>{superseded, superseded}));
  time_.advance(2s);
  ASSERT_TRUE(phone_idle(serial));
  // The ones kept waited through the press.
  std::vector<std::string> expected{superseded, superseded};
  // Two superseded lines plus one stale line per kept tap account for every tap exactly once.
  expected.insert(expected.end(), kControlLaneBound, std::string(kStaleControlPrefix) + serial);
  EXPECT_EQ(lines(), expected);
}

TEST_F(RemoteControl, the_connection_s_end_drops_the_events_that_wait) {
  // Never stale here: an event that ran after the end would reach the phone.
  options_.control.stale_after = kavro::testing::kHang;
  dispatch(serial, 1, kLongPress);
  ASSERT_TRUE(eventually([&] { return time_.sleeper_count() == 1; }));
  dispatch(serial, 2, kTap);
  dispatch(serial, 3, kTap);
  new_connection();
  time_.advance(2s); // the press, already running, finishes
  // The new context's lanes know nothing of the press, so phone_idle() can't tell when it ends;
  // its execution event does.
  ASSERT_TRUE(eventually([&] {
    const auto names = events_.phased_names();
    return std::find(names.begin(), names.end(), "CONTROL_SCRCPY_EXEC") != names.end();
  }));
  // A tap of the new connection comes right after the press: nothing of the old one ran between.
  dispatch(serial, 4, R"({"type":"tap","payload":{"x":7,"y":8}})");
  ASSERT_TRUE(phone_idle(serial));
  ASSERT_TRUE(server->wait_for([](const auto& record) { return record.controls.size() >= 4; },
                               kavro::testing::kHang));
  const auto controls = server->record().controls;
  ASSERT_EQ(controls.size(), 4u);
  // Records 0 and 1 are the press, 2 and 3 the new tap. Had an old tap run in between, record 2
  // would have x 120 instead of 7.
  EXPECT_EQ(controls[1].x, 5u);
  EXPECT_EQ(controls[2].x, 7u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(RemoteControl, a_phone_that_is_not_attached_gets_the_failure_line) {
  const std::string absent = "emulator-5990";
  // Registers only which server port the serial belongs to; no phone is started under it, so the
  // tap has nowhere to land.
  ASSERT_TRUE(kavro::testing::test_private_adb().transports().register_device_transport(
      absent, adb::kPrivateServerPort));
  dispatch(absent, 1, kTap);
  ASSERT_TRUE(eventually([&] { return lines().size() == 1; }));
  EXPECT_TRUE(lines()[0].starts_with(kControlFailedPrefix)) << lines()[0];
  ASSERT_TRUE(phone_idle(absent));
  // Checked again after the lane is idle, so a second line for the same event would fail the case.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(RemoteControl, the_fallback_rescues_without_a_line) {
  // With the scrcpy server exiting at once, the control socket is no way in, and the tap has to go
  // through adb's input command.
  server->configure([](auto& config) { config.exit_at_once = true; });
  dispatch(serial, 1, kTap);
  ASSERT_TRUE(eventually([&] { return phone->record().inputs.size() == 1; }));
  const auto inputs = phone->record().inputs;
  EXPECT_EQ(inputs[0].verb, "tap");
  EXPECT_EQ(inputs[0].args, (std::vector<std::string>{"120", "340"}));
  ASSERT_TRUE(phone_idle(serial));
  EXPECT_TRUE(lines().empty());
}

} // namespace
} // namespace kavro::host
