// Services and faults that end the phone's connection, and tcpip's reply and Wi-Fi listener.

#include "tests/peers/phonesim_test/phonesim_fixture.hpp"

#include <gmock/gmock.h>

namespace kavro::phonesim::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(phonesim_adb, phone_goes_away_on_drop_faults_and_reboot) {
  struct Case {
    std::string name;
    std::function<void(Device&)> arm;
    std::vector<std::string> args;
  };
  // An adb pull opens the sync: service, so the second fault fires there. The reboot case arms
  // nothing, since the command itself makes the phone leave.
  const std::vector<Case> cases{
      {"shell drop",
       [](Device& phone) { phone.set_shell_fault("echo", Fault{.drop = true}); },
       {"shell", "echo", "bye"}},
      {"service drop",
       [](Device& phone) { phone.set_service_fault("sync:", Fault{.drop = true}); },
       {"pull", "/sdcard/x", "/dev/null"}},
      {"reboot", [](Device&) {}, {"reboot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = add_phone();
    ASSERT_NE(phone, nullptr);
    c.arm(*phone);
    const auto result = adb_for(*phone, c.args);
    // Only an end within the limit is asked of adb, not a particular exit code; the phone's
    // departure is checked through the server's list.
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(wait_for_device_gone(AdbServer::kPort, phone->emulator_serial(), kListed));
  }
}

// After tcpip the phone answers on its Wi-Fi address as well, as the same phone; told not to, it
// only answers. Either way the USB side stays connected.
TEST_F(phonesim_adb, tcpip_listens_on_the_wifi_address_as_the_same_phone) {
  for (const bool listen : {true, false}) {
    SCOPED_TRACE(listen ? "listening" : "not listening");
    DeviceConfig config;
    config.wifi_listen = listen;
    auto phone = add_phone(config);
    ASSERT_NE(phone, nullptr);
    // Even with wifi_listen set, there is no Wi-Fi port until tcpip has been requested.
    EXPECT_EQ(phone->wifi_port(), std::nullopt);
    const auto result = adb_for(*phone, {"tcpip", "5555"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr("restarting in TCP mode port: 5555"));
    EXPECT_THAT(phone->record().services, Contains("tcpip:5555"));
    // A shell over the emulator serial shows that the first connection outlived the tcpip request.
    EXPECT_EQ(shell(*phone, {"echo", "still"}).out, "still\n");

    const auto connected = server_->adb({"connect", "127.0.0.2:5555"});
    if (!listen) {
      EXPECT_EQ(phone->wifi_port(), std::nullopt);
      EXPECT_THAT(connected.out, Not(HasSubstr("connected to 127.0.0.2:5555")));
      // The one connection is the emulator registration made by add_phone, so the connect attempt
      // never reached the phone.
      EXPECT_EQ(phone->record().connections, 1);
      continue;
    }
    EXPECT_EQ(phone->wifi_port(), 5555);
    EXPECT_THAT(connected.out, HasSubstr("connected to 127.0.0.2:5555"));
    ASSERT_TRUE(wait_for_device_state(AdbServer::kPort, "127.0.0.2:5555", "device", kListed));
    // Written straight into the phone's file system and then read through the Wi-Fi serial, which
    // ties both connections to one phone. The text "one phone" has 9 characters, hence the size
    // expected below.
    ASSERT_TRUE(phone->files().write("/sdcard/seen.txt", "one phone"));
    const auto over_wifi =
        server_->adb({"-s", "127.0.0.2:5555", "shell", "stat", "-c", "%s", "/sdcard/seen.txt"});
    EXPECT_EQ(over_wifi.out, "9\n") << over_wifi.err;
    // One connection from the registration and one from adb connect.
    EXPECT_EQ(phone->record().connections, 2);
    // A second tcpip on the same port keeps the one listener.
    EXPECT_EQ(adb_for(*phone, {"tcpip", "5555"}).exit_code, 0);
    EXPECT_EQ(phone->wifi_port(), 5555);
    (void)server_->adb({"disconnect", "127.0.0.2:5555"});
    ASSERT_TRUE(wait_for_device_gone(AdbServer::kPort, "127.0.0.2:5555", kListed));
  }
}

TEST_F(phonesim_adb, stalled_service_is_never_answered) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // The fault is spent on the first pull, so the second one on the same phone gets its answer.
  phone->set_service_fault("sync:", Fault{.stall = true, .times = 1});
  // This pull is bound to run into its limit, so a short one keeps the test quick.
  const auto stalled =
      adb_for(*phone, {"pull", "/sdcard/x", "/dev/null"}, std::chrono::milliseconds(500));
  EXPECT_TRUE(stalled.timed_out);
  ASSERT_TRUE(phone->files().write("/sdcard/x", "x"));
  // The target lies in the server's own folder and is removed together with it.
  const auto pulled = adb_for(*phone, {"pull", "/sdcard/x", (server_->folder() / "x").string()});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
}

} // namespace
} // namespace kavro::phonesim::testing
