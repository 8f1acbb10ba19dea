// What a local context holds is its own: two contexts never see each other's phones, states or
// locks, and a touch is checked against the context it is given, before any adb work.
#include "local/detail/device_serials.hpp"
#include "local/detail/local_paths.hpp"
#include "local/detail/pointer_events.hpp"
#include "local/local_context.hpp"
#include "tests/core/async/support.hpp"
#include "tests/local/local_context_fixture.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::local {
namespace {

// The write goes through the copy and the reads through the original, so a context that copied its
// tables by value would fail here. Both contexts come from the same helper and host context, so
// what sets them apart is built per LocalContext.
TEST(LocalContext, copies_share_states_and_locks_and_two_contexts_share_nothing) {
  const LocalContext local = testing::test_local_context();
  const LocalContext copy = local;
  const LocalContext other = testing::test_local_context();
  copy.usb_states().record_change("S1", "device");
  // The first change recorded for a serial carries the number 1.
  EXPECT_EQ(local.usb_states().find("S1"), (UsbDeviceState{"device", 1}));
  EXPECT_FALSE(other.usb_states().find("S1"));

  EXPECT_EQ(local.usb_session_locks().for_serial("S1"), copy.usb_session_locks().for_serial("S1"));
  EXPECT_NE(local.usb_session_locks().for_serial("S1"), other.usb_session_locks().for_serial("S1"));
  EXPECT_NE(local.usb_session_locks().for_serial("S1"),
            local.session_creation_locks().for_serial("S1"))
      << "a touch's session start never waits on a USB device session";

  copy.delayed_claim_started().store(true);
  EXPECT_TRUE(local.delayed_claim_started().load());
  EXPECT_FALSE(other.delayed_claim_started().load());
}

// Each row passes the checks before the one it names and fails there, which pins their order: map,
// then tracked state, then pointer.
TEST(LocalContext, a_touch_reads_the_map_and_the_states_of_its_own_context) {
  struct Case {
    const char* name;
    bool mapped;
    std::optional<std::string> state;
    PointerEvent pointer;
    std::string_view error;
  };
  const PointerEvent inside{0, 1, 1, 10, 10};
  // Differs from the other pointer only in its second value: 10 in a 10 by 10 frame, one past the
  // last valid position, 9.
  const PointerEvent outside{0, 10, 1, 10, 10};
  const Case cases[] = {
      {"not mapped here", false, "device", inside, kNotThisUsbAccount},
      {"never tracked", true, std::nullopt, inside, kDeviceOffline},
      {"tracked offline", true, "offline", inside, kDeviceOffline},
      // Online: the frame is the next check, still before any session or adb run.
      {"online", true, "device", outside, kPointerInvalid},
  };
  for (const auto& c : cases) {
    // A fresh context for each row: in a shared one, the "device" state left by the first row
    // would make the "never tracked" phone look online.
    const LocalContext local = testing::test_local_context();
    if (c.mapped) {
      // The touch names "dev" while states are kept under "S1", so the state is found only through
      // this mapping.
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

// The packaged adb a context's commands run is its own private adb's, and a test's paths set on one
// context are not another's.
TEST(LocalContext, the_tools_are_the_contexts_own) {
  const auto silent = [](std::string_view) -> Status { return {}; };
  // Declared before the contexts because they refer to this object rather than a copy, so it must
  // outlive them.
  adb::PrivateAdb own(4, silent);
  kavro::testing::TempFolder temp;
  const auto adb_path = temp / "adb";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // endpoint is set up with it.
  std::ofstream(adb_path) << "adb";
  const LocalContext local(host::testing::shared_test_host_context(),
                           device::LocalDevices(own, shell::runtime_root_slot()));
  EXPECT_EQ(&local.adb(), &own);
  // Asked before and after the endpoint is set up: the same context first fails, then succeeds, so
  // the path is not fixed at construction.
  EXPECT_EQ(local_adb_path(local).error().message, adb::kEndpointUninitialized);
  ASSERT_TRUE(adb::initialize_packaged_adb_endpoint(temp / "root", adb_path, own.endpoint()));
  EXPECT_EQ(local_adb_path(local), adb_path);

  const LocalContext copy = local;
  // Built on the same private adb, so only the tool paths can differ between the two.
  const LocalContext other(host::testing::shared_test_host_context(),
                           device::LocalDevices(own, shell::runtime_root_slot()));
  const auto server = temp / "scrcpy-server";
  copy.tool_paths().scrcpy_server = [server]() -> Result<std::filesystem::path> { return server; };
  auto files = local_tool_files(local);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(files->adb, adb_path);
  EXPECT_EQ(files->scrcpy_server, server);
  const auto other_server = local_scrcpy_server_path(other);
  // Without an override the lookup may fail or find some other file, depending on the machine;
  // only the path set on the first context is ruled out.
  EXPECT_TRUE(!other_server || *other_server != server);
}

} // namespace
} // namespace kavro::local
