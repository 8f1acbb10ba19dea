// What a local context holds is its own: two contexts never see each other's phones, states or
// locks, and a touch is checked against the context it is given, before any adb work.
#include "local/detail/device_serials.hpp"
#include "local/detail/pointer_events.hpp"
#include "local/local_context.hpp"
#include "tests/core/async/support.hpp"
#include "tests/local/local_context_fixture.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::local {
namespace {

TEST(LocalContext, copies_share_states_and_locks_and_two_contexts_share_nothing) {
  const LocalContext local = testing::test_local_context();
  const LocalContext copy = local;
  const LocalContext other = testing::test_local_context();
  copy.usb_states().record_change("S1", "device");
  EXPECT_EQ(local.usb_states().find("S1"), (UsbDeviceState{"device", 1}));
  EXPECT_FALSE(other.usb_states().find("S1"));

  EXPECT_EQ(local.usb_session_locks().for_serial("S1"), copy.usb_session_locks().for_serial("S1"));
  EXPECT_NE(local.usb_session_locks().for_serial("S1"), other.usb_session_locks().for_serial("S1"));
  EXPECT_NE(local.usb_session_locks().for_serial("S1"),
            local.session_creation_locks().for_serial("S1"))
      << "a touch's session start never waits on a USB device session";
}

TEST(LocalContext, a_touch_reads_the_map_and_the_states_of_its_own_context) {
  struct Case {
    const char* name;
    bool mapped;
    std::optional<std::string> state;
    PointerEvent pointer;
    std::string_view error;
  };
  const PointerEvent inside{0, 1, 1, 10, 10};
  const PointerEvent outside{0, 10, 1, 10, 10};
  const Case cases[] = {
      {"not mapped here", false, "device", inside, kNotThisUsbAccount},
      {"never tracked", true, std::nullopt, inside, kDeviceOffline},
      {"tracked offline", true, "offline", inside, kDeviceOffline},
      // Online: the frame is the next check, still before any session or adb run.
      {"online", true, "device", outside, kPointerInvalid},
  };
  for (const auto& c : cases) {
    const LocalContext local = testing::test_local_context();
    if (c.mapped) {
      ASSERT_TRUE(local.devices().map().record_claimed_device("dev", "S1"));
    }
    if (c.state)
      local.usb_states().record_change("S1", *c.state);
    auto touched = async::testing::block_on(async::default_runtime(),
                                            local_pointer_event(local, "dev", c.pointer));
    ASSERT_FALSE(touched) << c.name;
    EXPECT_EQ(touched.error().message, c.error) << c.name;
  }
}

} // namespace
} // namespace kavro::local
