// The USB device tracker against the real adb server: plugging, unplugging and a lost server.
#include "core/async/task.hpp"
#include "local/usb_tracker.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/simulator/local_fixture.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/waiting.hpp"

#include <gmock/gmock.h>
#include <thread>

namespace kavro::local {
namespace {

using namespace std::chrono_literals;
using testing::LocalSimulator;

// Runs track_usb_devices as a background task against a private adb server and checks its two
// results: the entries in local.usb_states() and the session events sent to the fake app. Each
// change of a phone raises that phone's generation, and the event carries the same number, so the
// helpers can match a state to its event. The tracker's first list only fills the map, while later
// changes are also announced. The tests therefore wait for the first list before they plug or stop
// anything. The last test uses the state map alone.
class UsbTracker : public LocalSimulator {
protected:
  UsbTracker() { private_server_at_start = true; }
  void TearDown() override {
    // The tracker works with the adb server and the local context, so it is stopped before the
    // base fixture takes them down.
    tracker.abort();
    LocalSimulator::TearDown();
  }

  // Phones registered before this call can be part of the silent first list; later ones are
  // announced.
  void start_tracker() {
    TrackerSettings settings;
    settings.restart_pause = 50ms;
    settings.retry_pause = 100ms;
    tracker = async::AbortOnDrop<void>(
        async::spawn(track_usb_devices(*app, local, adb, server_file, settings)));
  }

  // Waits until the phone is tracked in `state`; its generation then.
  std::optional<std::uint64_t> tracked_in(const std::string& serial, std::string_view state) {
    std::optional<std::uint64_t> generation;
    (void)kavro::testing::eventually([&] {
      // State and generation come from the same lookup, so they belong together even if the phone
      // changes state right after. A wait that runs out returns nullopt.
      if (const auto now = local.usb_states().find(serial); now && now->state == state)
        generation = now->generation;
      return generation.has_value();
    });
    return generation;
  }

  // The last event, once one for `generation` came.
  std::string event_of(std::uint64_t generation) {
    // The colon and the closing brace pin the whole number: the tail for 3 does not match
    // generation 13.
    const std::string tail = ",\"generation\":" + std::to_string(generation) + "}";
    std::optional<std::string> found;
    (void)kavro::testing::eventually([&] {
      const auto all = events();
      // Looks at the newest event alone. If another one follows before the check sees it, the wait
      // runs out and the caller gets the placeholder text, which then appears in its failure
      // message.
      if (!all.empty() && all.back().ends_with(tail))
        found = all.back();
      return found.has_value();
    });
    return found.value_or("(no event for generation " + std::to_string(generation) + ")");
  }

  // Waits until the tracked state of `serial` is `expected`.
  bool tracked_as(const std::string& serial, UsbDeviceState expected) {
    // Compares state and generation together. An unknown serial gives an empty optional, which
    // equals no expected state.
    return kavro::testing::eventually([&] { return local.usb_states().find(serial) == expected; });
  }

  // The session events so far, as written.
  std::vector<std::string> events() const {
    std::vector<std::string> payloads;
    for (const auto& event : app->events()) {
      // Checks the name of every event so far, at each call, so an event of another kind fails
      // whichever test reads the list.
      EXPECT_EQ(event.name, kUsbDeviceSessionEvent);
      payloads.push_back(event.payload_json);
    }
    return payloads;
  }

  bool events_reach(std::size_t count) const {
    return kavro::testing::eventually([&] { return app->events().size() >= count; });
  }

  // Builds the exact payload, keys in the order the tracker writes them. A missing device id or
  // transport becomes a bare null, not a quoted one; nothing is escaped.
  static std::string event_json(const std::string& serial, const char* device_id, const char* state,
                                std::optional<std::string> transport, int generation) {
    return "{\"serial\":\"" + serial + "\",\"device_id\":" +
           (device_id ? "\"" + std::string(device_id) + "\"" : std::string("null")) +
           ",\"state\":\"" + state +
           "\",\"transport_id\":" + (transport ? "\"" + *transport + "\"" : std::string("null")) +
           ",\"generation\":" + std::to_string(generation) + "}";
  }

  // The program's handle outlives every task the tracker starts.
  kavro::testing::FakeAppHandle* app = new kavro::testing::FakeAppHandle();
  async::AbortOnDrop<void> tracker;
};

TEST_F(UsbTracker, seeds_from_the_first_list_and_announces_later_changes) {
  auto present = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(present, nullptr);
  start_tracker();
  // Waits for the first list to be taken in. A phone plugged in earlier could land in that list
  // and would never be announced.
  ASSERT_TRUE(tracked_as(present->emulator_serial(), {"device", 1}));

  auto started = phonesim::Device::start();
  ASSERT_TRUE(started);
  auto plugged = std::move(*started);
  const std::string serial = plugged->emulator_serial();
  // Claimed before the phone is registered with adb, so that its events already carry the device
  // id.
  ASSERT_TRUE(local.devices().map().record_claimed_device("dev-b", serial));
  ASSERT_TRUE(plugged->register_emulator(adb::kPrivateServerPort));
  // adb may list a new phone as offline for a moment; each change is announced, the phone's
  // "device" last, after its reset.
  const auto online = tracked_in(serial, "device");
  ASSERT_TRUE(online);
  const auto announced = event_of(*online);
  // The transport id is given out by the adb server, so the comparison stops just before its
  // value.
  EXPECT_THAT(announced, ::testing::StartsWith("{\"serial\":\"" + serial +
                                               "\",\"device_id\":\"dev-b\",\"state\":\"device\""
                                               ",\"transport_id\":\""));
  const auto before_unplug = events().size();
  // The new phone's generation equals the number of events. If it was listed as offline first,
  // "device" is generation 2 and there are two events.
  EXPECT_EQ(before_unplug, *online) << "one event per change, none for the first list";

  plugged->disconnect_all();
  plugged.reset();
  ASSERT_TRUE(events_reach(before_unplug + 1));
  // The index is the count taken before unplugging, so this is the first event after it. A phone
  // that is gone has no transport id.
  EXPECT_EQ(events()[before_unplug],
            event_json(serial, "dev-b", "disconnected", std::nullopt, *online + 1));
  EXPECT_TRUE(tracked_as(serial, {"disconnected", *online + 1}));
  // The phone that stayed was never announced.
  EXPECT_EQ(local.usb_states().find(present->emulator_serial()), (UsbDeviceState{"device", 1}));
  EXPECT_EQ(events().size(), before_unplug + 1);
}

TEST_F(UsbTracker, recovers_from_a_killed_adb_server) {
  auto phone = add_phone(adb::kPrivateServerPort);
  ASSERT_NE(phone, nullptr);
  const std::string serial = phone->emulator_serial();
  start_tracker();
  ASSERT_TRUE(tracked_as(serial, {"device", 1}));

  // The server goes away; the tracker makes a new one ready, which no longer knows the phone.
  run(kavro::testing::stop_private_adb_server());
  // The entry is kept as "disconnected" instead of being erased, so its generation counts on from
  // 1 to 2.
  ASSERT_TRUE(tracked_as(serial, {"disconnected", 2}));
  // The test started no server after stopping the old one; the one that answers is the tracker's.
  ASSERT_TRUE(adb::adb_port_answers(adb::kPrivateServerPort));

  ASSERT_TRUE(phone->register_emulator(adb::kPrivateServerPort));
  const auto online = tracked_in(serial, "device");
  ASSERT_TRUE(online);
  // 3 if the phone comes back straight as "device", more if adb lists it as offline first.
  EXPECT_GE(*online, 3u);
  // The first event is the loss of the phone, as the first list sent none. The phone was added
  // without a device id, hence null.
  EXPECT_EQ(events().front(), event_json(serial, nullptr, "disconnected", std::nullopt, 2));
  EXPECT_THAT(event_of(*online), ::testing::HasSubstr("\"state\":\"device\""));
}

TEST(LocalUsbStates, generations_count_per_phone_and_saturate) {
  UsbDeviceStateMap states;
  EXPECT_EQ(states.record_change("A", "device"), 1u);
  EXPECT_EQ(states.record_change("A", "offline"), 2u);
  EXPECT_EQ(states.record_change("B", "device"), 1u);
  // Generation 2 is the current one for "A", but its state is offline. For "B" the state is right
  // and 2 is not its generation. Both have to match.
  EXPECT_FALSE(states.still_online("A", 2));
  EXPECT_TRUE(states.still_online("B", 1));
  EXPECT_FALSE(states.still_online("B", 2));
  {
    // The inner block gives the lock back before record_change() works on the same map.
    auto entries = states.lock();
    ASSERT_TRUE(entries);
    (**entries)["A"].generation = std::numeric_limits<std::uint64_t>::max();
  }
  // At the largest value the count stays where it is. Wrapping round to 0 would let old generation
  // numbers come up again.
  EXPECT_EQ(states.record_change("A", "device"), std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace kavro::local
