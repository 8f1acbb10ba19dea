// How the real adb server lists simulated phones in each state, by either way of registering.

#include "tests/peers/phonesim_test/phonesim_fixture.hpp"

#include <gmock/gmock.h>

namespace kavro::phonesim::testing {
namespace {

using ::testing::HasSubstr;

// Gives the line without its newline, or an empty string when the serial is not listed. The added
// space stops a serial from matching a longer one: "emulator-555" does not match a line starting
// with "emulator-5554 ".
std::string line_of(const std::string& listing, const std::string& serial) {
  std::size_t start = 0;
  while (start < listing.size()) {
    const auto end = listing.find('\n', start);
    // On a last line without a newline, end is npos; the length is then larger than what remains,
    // and substr cuts it to the end of the text.
    const auto line = listing.substr(start, end - start);
    if (line.starts_with(serial + " ")) {
      return line;
    }
    start = end == std::string::npos ? listing.size() : end + 1;
  }
  return {};
}

TEST_F(phonesim_adb, lists_each_state_the_phone_answers_with) {
  struct Case {
    State state;
    bool by_connect;
    std::string listed;
    std::string shell_refusal; // what adb shell says on a phone it cannot use
  };
  // An empty refusal marks a phone that adb can use, and the shell check is skipped for it.
  const std::vector<Case> cases{
      {State::device, false, "device", ""},
      {State::device, true, "device", ""},
      {State::recovery, false, "recovery", ""},
      {State::offline, false, "offline", "device offline"},
      {State::unauthorized, false, "unauthorized", "unauthorized"},
  };
  std::vector<std::unique_ptr<Device>> phones;
  std::vector<std::string> serials;
  for (const auto& c : cases) {
    DeviceConfig config;
    config.state = c.state;
    // The listing below must show this value as the phone's model.
    config.properties["ro.product.model"] = "Pixel_Sim";
    auto phone = Device::start(config);
    ASSERT_TRUE(phone) << phone.error().message;
    auto serial = c.by_connect ? (*phone)->connect_to(AdbServer::kPort)
                               : (*phone)->register_emulator(AdbServer::kPort);
    ASSERT_TRUE(serial) << serial.error().message;
    EXPECT_EQ(*serial, c.by_connect ? (*phone)->connect_serial() : (*phone)->emulator_serial());
    auto listed = wait_for_device_state(AdbServer::kPort, *serial, c.listed, kListed);
    EXPECT_TRUE(listed) << listed.error().message;
    // Keeping the phones alive lets one listing show all of them at once. Both vectors grow in
    // step with the cases, so index i means the same phone in all three.
    phones.push_back(std::move(*phone));
    serials.push_back(*serial);
  }

  const auto listing = server_->adb({"devices", "-l"});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(serials[i]);
    const auto line = line_of(listing.out, serials[i]);
    EXPECT_THAT(line, HasSubstr(" " + cases[i].listed));
    if (cases[i].state == State::device || cases[i].state == State::recovery) {
      EXPECT_THAT(line, HasSubstr("product:phonesim model:Pixel_Sim device:phonesim"));
    }
    if (!cases[i].shell_refusal.empty()) {
      const auto refused = server_->adb({"-s", serials[i], "shell", "echo", "hi"});
      EXPECT_NE(refused.exit_code, 0);
      EXPECT_THAT(refused.err, HasSubstr(cases[i].shell_refusal));
      // The refusal comes from the adb server itself: no service request got as far as the phone.
      EXPECT_TRUE(phones[i]->record().services.empty());
    }
  }
}

TEST_F(phonesim_adb, state_change_shows_after_reconnection) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  phone->set_state(State::unauthorized);
  // The state is changed first and the connection dropped after it, so that the next connection is
  // made in the new state.
  phone->disconnect_all();
  // The old entry has to go before the phone registers again, so that the state checked below
  // belongs to the new connection.
  ASSERT_TRUE(wait_for_device_gone(AdbServer::kPort, phone->emulator_serial(), kListed));
  ASSERT_TRUE(phone->register_emulator(AdbServer::kPort));
  EXPECT_TRUE(
      wait_for_device_state(AdbServer::kPort, phone->emulator_serial(), "unauthorized", kListed));
  // One connection from add_phone and one from registering again.
  EXPECT_EQ(phone->record().connections, 2);
}

} // namespace
} // namespace kavro::phonesim::testing
