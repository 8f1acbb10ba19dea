#pragma once

// A real adb server on port 5038 and simulated phones registered with it.

#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim_test/adb_server.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kavro::phonesim::testing {

constexpr auto kListed = kavro::testing::kHang;

class PhonesimThroughAdb : public ::testing::Test {
protected:
  void SetUp() override;

  // Starts a phone, registers it as an emulator and waits until the server lists it in
  // `listed_as`; null (with a failure reported) when that does not happen.
  std::unique_ptr<Device> add_phone(DeviceConfig config = {}, std::string listed_as = "device");

  // adb -s SERIAL shell WORDS...
  RunResult shell(const Device& phone, const std::vector<std::string>& words,
                  std::chrono::milliseconds timeout = kavro::testing::kGenerousLimit) const;
  RunResult adb_for(const Device& phone, std::vector<std::string> args,
                    std::chrono::milliseconds timeout = kavro::testing::kGenerousLimit) const;

  std::unique_ptr<AdbServer> server_;
};

// The suite's name as CTest lists it: the simulator's cases are selected by "phonesim".
using phonesim_adb = PhonesimThroughAdb;

} // namespace kavro::phonesim::testing
