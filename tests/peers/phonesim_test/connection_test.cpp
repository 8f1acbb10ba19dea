// Services and faults that end the phone's connection, and tcpip's reply.

#include "peers/phonesim_test/phonesim_fixture.hpp"

#include <gmock/gmock.h>

namespace kavro::phonesim::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST_F(phonesim_adb, phone_goes_away_on_drop_faults_and_reboot) {
  struct Case {
    std::string name;
    std::function<void(Device&)> arm;
    std::vector<std::string> args;
  };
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
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(wait_for_device_gone(AdbServer::kPort, phone->emulator_serial(), kListed));
  }
}

TEST_F(phonesim_adb, tcpip_answers_with_the_port_and_keeps_the_connection) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  const auto result = adb_for(*phone, {"tcpip", "5555"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, HasSubstr("restarting in TCP mode port: 5555"));
  EXPECT_THAT(phone->record().services, Contains("tcpip:5555"));
  EXPECT_EQ(shell(*phone, {"echo", "still"}).out, "still\n");
}

TEST_F(phonesim_adb, stalled_service_is_never_answered) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  phone->set_service_fault("sync:", Fault{.stall = true, .times = 1});
  const auto stalled =
      adb_for(*phone, {"pull", "/sdcard/x", "/dev/null"}, std::chrono::milliseconds(500));
  EXPECT_TRUE(stalled.timed_out);
  ASSERT_TRUE(phone->files().write("/sdcard/x", "x"));
  const auto pulled = adb_for(*phone, {"pull", "/sdcard/x", (server_->folder() / "x").string()});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
}

} // namespace
} // namespace kavro::phonesim::testing
