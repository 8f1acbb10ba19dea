/*
 * Gives each test a fresh adb server and helpers to attach phones and run adb against them. Setup
 * skips the test where the fixed port could clash or adb is missing. Phones belong to the test
 * that adds them, and the shell helper goes through the one that selects a phone by serial.
 */
#include "tests/peers/phonesim_test/phonesim_fixture.hpp"

#include "tests/support/network_namespace.hpp"

#include <filesystem>

namespace kavro::phonesim::testing {

void PhonesimThroughAdb::SetUp() {
  if (!kavro::testing::only_loopback_network()) {
    GTEST_SKIP() << "binds adb's port 5038: run it in a network namespace of its own (ctest)";
  }
  if (!std::filesystem::exists(AdbServer::kAdb)) {
    GTEST_SKIP() << AdbServer::kAdb << " is not installed";
  }
  auto started = AdbServer::start();
  // A failed assertion or a skip in SetUp keeps the test body from running, so tests can use
  // server_ unchecked.
  ASSERT_TRUE(started) << started.error().message;
  server_ = std::move(*started);
}

std::unique_ptr<Device> PhonesimThroughAdb::add_phone(DeviceConfig config, std::string listed_as) {
  auto phone = Device::start(std::move(config));
  if (!phone) {
    ADD_FAILURE() << phone.error().message;
    return nullptr;
  }
  const auto serial = (*phone)->register_emulator(AdbServer::kPort);
  if (!serial) {
    ADD_FAILURE() << serial.error().message;
    return nullptr;
  }
  // On this and the earlier failures the local phone is destroyed on return, so callers only need
  // to check for null.
  if (auto listed = wait_for_device_state(AdbServer::kPort, *serial, listed_as, kListed); !listed) {
    ADD_FAILURE() << listed.error().message;
    return nullptr;
  }
  return std::move(*phone);
}

RunResult PhonesimThroughAdb::adb_for(const Device& phone, std::vector<std::string> args,
                                      std::chrono::milliseconds timeout) const {
  // The serial option must stand before the adb subcommand.
  args.insert(args.begin(), {"-s", phone.emulator_serial()});
  return server_->adb(args, timeout);
}

RunResult PhonesimThroughAdb::shell(const Device& phone, const std::vector<std::string>& words,
                                    std::chrono::milliseconds timeout) const {
  std::vector<std::string> args{"shell"};
  args.insert(args.end(), words.begin(), words.end());
  return adb_for(phone, args, timeout);
}

} // namespace kavro::phonesim::testing
