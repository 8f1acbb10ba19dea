/*
 * Checks the reading of the text that `adb devices -l` prints and the running of that command
 * through the broker. The parser tests feed literal text and compare whole entries. The DeviceList
 * tests start a child process from the endpoint folder, which can be told to stall and afterwards
 * reports the arguments, environment and fate of its last process. Together they cover success,
 * the client's own time limit and a caller that stops waiting.
 */
#include "adb/device_list.hpp"
#include "core/async/time.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

using namespace std::chrono_literals;
using State = AdbDeviceState;
using testing::EndpointFolder;

// A missing path and an empty one are different results: no `usb:` field leaves nullopt, while a
// bare `usb:` gives an empty string.
AdbDeviceEntry entry(std::string serial, State state,
                     std::optional<std::string> usb_path = std::nullopt) {
  return {std::move(serial), std::move(usb_path), state};
}

TEST(DeviceListParser, reads_serial_state_and_usb_path_of_each_device_line) {
  // Carriage returns and blank lines must leave no trace in the entries, and fields other than
  // `usb:` are passed over.
  const std::string text = "List of devices attached\r\n"
                           "ABC123\tdevice usb:1-4 product:x model:y transport_id:3\r\n"
                           "\r\n";
  EXPECT_EQ(parse_adb_devices_output(text),
            (std::vector<AdbDeviceEntry>{entry("ABC123", State::Device, "1-4")}));
}

TEST(DeviceListParser, skips_the_first_line_and_lines_it_does_not_understand) {
  const std::string text = "emulator-5554\tdevice\n" // the first line is dropped, whatever it says
                           "emulator-5556\toffline\n"
                           "R58M\tunauthorized usb:\n"
                           "rec\trecovery product:a usb:2-1 usb:9-9\n"
                           "boot bootloader\n"
                           "side sideload\n"
                           "upper\tDevice\n"
                           "perm\tno permissions (user in plugdev group)\n"
                           "auth\tauthorizing\n"
                           "conn connecting\n"
                           "lonely\n"
                           "* daemon not running; starting now at tcp:5037\n"
                           "  spaced \u3000 device\u00a0usb:3-3\n"
                           "short\tdevice usb\n";
  // Seven entries remain of the fourteen lines. State words match by exact case, so `Device` is
  // dropped, as are `no`, `authorizing`, `connecting` and a serial with no state. The first `usb:`
  // field wins, so `rec` gets 2-1 and not 9-9. The wide space and the no-break space separate
  // fields like ordinary blanks, and `usb` without a colon is no path.
  EXPECT_EQ(parse_adb_devices_output(text), (std::vector<AdbDeviceEntry>{
                                                entry("emulator-5556", State::Offline),
                                                entry("R58M", State::Unauthorized, ""),
                                                entry("rec", State::Recovery, "2-1"),
                                                entry("boot", State::Bootloader),
                                                entry("side", State::Sideload),
                                                entry("spaced", State::Device, "3-3"),
                                                entry("short", State::Device),
                                            }));
}

TEST(DeviceListParser, an_empty_or_header_only_text_has_no_devices) {
  EXPECT_TRUE(parse_adb_devices_output("").empty());
  EXPECT_TRUE(parse_adb_devices_output("List of devices attached").empty());
  EXPECT_TRUE(parse_adb_devices_output("List of devices attached\n\n").empty());
}

TEST(DeviceListParser, state_names_are_the_variant_names) {
  // These names are capitalised, unlike the words adb prints, so they cannot be fed back to the
  // parser, which refuses `Device`.
  EXPECT_EQ(adb_device_state_name(State::Device), "Device");
  EXPECT_EQ(adb_device_state_name(State::Unauthorized), "Unauthorized");
  EXPECT_EQ(adb_device_state_name(State::Disconnected), "Disconnected");
}

// GoogleTest builds a new fixture for each test, so no slot, stall or recorded run carries over
// from one to the next.
class DeviceList : public async::testing::AsyncTest {
protected:
  EndpointFolder folder;
  AdbCommandBroker broker{4};
};

TEST_F(DeviceList, asks_the_named_server_for_devices_with_the_child_environment) {
  // This has to be in place before the child is started, and it stays until the child's
  // environment has been checked.
  testing::LeakyParentEnvironment parent;
  // The client's executable does not matter: the endpoint's adb is used.
  auto listed = run(list_adb_devices(
      broker, folder.endpoint_result(),
      AdbClient{&test_private_adb(), "/nonexistent/adb", kavro::testing::kGenerousLimit}, 5038));
  // The streamed error text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(listed) << listed.error().text();
  // The listing comes back as raw text, header included; parsing it is a separate step.
  EXPECT_EQ(*listed, "List of devices attached\nemulator-5554\tdevice product:p model:m\n");
  // The server's address and port go before the command, because adb takes them as global options.
  EXPECT_EQ(folder.last_argv(),
            (std::vector<std::string>{"-H", "127.0.0.1", "-P", "5038", "devices", "-l"}));
  testing::expect_adb_environment(folder.last_environment(), folder.endpoint(), 5038);
}

TEST_F(DeviceList, takes_a_global_permit_only) {
  // Capturing by reference works here because the closure lives until the end of the full
  // expression, and run has finished by then.
  auto listed = run([&]() -> boost::asio::awaitable<AdbResult<std::string>> {
    // Its phone busy, a device list still runs.
    auto busy = co_await broker.acquire("listed-phone");
    EXPECT_TRUE(busy.has_value());
    // The phone's slot is a local of this coroutine, so it is still held while the list runs and
    // is released only after its result is in.
    co_return co_await list_adb_devices(
        broker, folder.endpoint_result(),
        AdbClient{&test_private_adb(), folder.adb(), kavro::testing::kGenerousLimit}, 5038);
  }());
  EXPECT_TRUE(listed) << listed.error().text();
}

TEST_F(DeviceList, a_list_past_its_time_limit_is_killed_and_reaped) {
  // The stall must be set before the run, since the child is started within it.
  folder.stall();
  auto listed = run(list_adb_devices(broker, folder.endpoint_result(),
                                     AdbClient{&test_private_adb(), folder.adb(), 300ms}, 5038));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "adb timed out");
  // There is no waiting here: a run that hits its own limit has already reaped its child when it
  // reports the error.
  EXPECT_TRUE(folder.last_process_gone());
}

TEST_F(DeviceList, an_abandoned_list_is_killed_and_reaped) {
  folder.stall();
  // The outer limit of 300ms passes long before the client's generous one, so the run is dropped
  // from outside and yields no adb result at all. That is why an empty optional is expected and
  // not an error text.
  auto abandoned =
      run(async::timeout(300ms, list_adb_devices(broker, folder.endpoint_result(),
                                                 AdbClient{&test_private_adb(), folder.adb(),
                                                           kavro::testing::kGenerousLimit},
                                                 5038)));
  EXPECT_FALSE(abandoned.has_value());
  // Killed as the run was abandoned; the process tree reaps it as soon as it has ended.
  EXPECT_TRUE(async::testing::eventually([&] { return folder.last_process_gone(); }));
}

} // namespace
} // namespace kavro::adb
