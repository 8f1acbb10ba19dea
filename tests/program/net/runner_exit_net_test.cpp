// The program's commands run headless (kavro-invoke) through a session with the private ADB server
// and a phone, then its input ends: the runner ends at once with status 0. A process that left
// the runtime running into exit could spin there in its timers for minutes instead, and the
// server it started stayed behind as a zombie all that while: the runner's exit witness, a task
// of the runtime looking on a timer at a static that exit destroys, sees such a runtime and ends
// the runner with 70 (ExitWitness in tests/tools/invoke/main.cpp).
#include "adb/packaged_endpoint.hpp"
#include "tests/support/invoke_runner.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace kavro::program {
namespace {

// The serials that a local_usb_status_fast reply lists.
std::vector<std::string> listed_serials(const json::Value& reply) {
  std::vector<std::string> serials;
  if (!reply["ok"].get<bool>())
    return serials;
  for (const json::Value& device : reply["value"]["devices"])
    serials.push_back(device["serial"].get<std::string>());
  return serials;
}

TEST(RunnerExit, after_a_session_with_the_private_adb_server_the_runner_ends_at_once_with_0) {
  if (!kavro::testing::only_loopback_network())
    GTEST_SKIP() << "needs a network namespace of its own (port 5038)";
  kavro::testing::TempFolder temp;
  kavro::testing::InvokeRunner runner(temp / "home");

  // The first look starts the private server; the phone then joins it.
  const json::Value first = runner.call("local_usb_status_fast", json::Value::object());
  ASSERT_TRUE(first["ok"].get<bool>()) << json::write_compact(first);
  auto phone = kavro::testing::start_listed_phone(adb::kPrivateServerPort);
  ASSERT_TRUE(phone);
  const json::Value second = runner.call("local_usb_status_fast", json::Value::object());
  EXPECT_EQ(listed_serials(second), std::vector<std::string>{phone->emulator_serial()})
      << json::write_compact(second);

  EXPECT_EQ(runner.finish(), 0);
}

} // namespace
} // namespace kavro::program
