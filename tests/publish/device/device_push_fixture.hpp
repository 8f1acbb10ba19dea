/*
 * Pushes assets through a real adb binary to a simulated phone, so that tests can compare the
 * stored rows with the files that land. SetUp brings up the server, then the phone, then its
 * registry entry, and builds the center last; configure_center runs inside that last step and
 * binds the center's adb commands to this endpoint. TearDown goes the other way: the jobs drain,
 * the center goes, then the phone, then the server. A test starts work with transfer and polls
 * status while the jobs run.
 */
#pragma once

// A publish center against the real adb server of a private endpoint and one simulated phone
// ("phone" in the device map), over the asset library's real database and files.

#include "adb/adb_command.hpp"
#include "adb/runner.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "tests/adb/server/server_fixture.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/publish/publish_fixture.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>

namespace kavro::publish::testing {

using namespace std::chrono_literals;
using assets::testing::eventually;

class DevicePushTest : public PublishFixture {
protected:
  void SetUp() override {
    KAVRO_REQUIRE_PRIVATE_NETWORK();
    if (!std::filesystem::exists(adb::testing::kRealAdb))
      GTEST_SKIP() << "adb is not installed";
    auto started = adb::testing::block_on(
        async::default_runtime(), adb::ensure_private_adb_server(folder.endpoint(), lock, {}));
    ASSERT_TRUE(started) << started.error().message;
    auto phone_started = phonesim::Device::start();
    ASSERT_TRUE(phone_started) << phone_started.error().message;
    phone = std::move(*phone_started);
    auto registered = phone->register_emulator(5038);
    ASSERT_TRUE(registered) << registered.error().message;
    serial = *registered;
    // Registration alone does not show that the server lists the phone as ready, so the wait keeps
    // a first push from meeting a phone still coming up.
    auto listed = phonesim::wait_for_device_state(5038, serial, "device", kavro::testing::kHang);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_TRUE(
        kavro::testing::test_private_adb().transports().register_device_transport(serial, 5038));
    // This builds the center, so an assertion or skip above it leaves center null, which TearDown
    // relies on.
    PublishFixture::SetUp();
    devices.put("phone", serial);
  }

  void TearDown() override {
    // gtest runs TearDown after a skipped or failed SetUp too, when there may be no center to
    // drain.
    if (center) {
      EXPECT_TRUE(eventually([&] { return center->jobs().size() == Result<std::size_t>(0); }));
      PublishFixture::TearDown();
    }
    phone.reset();
    adb::testing::stop_held_server(lock);
  }

  void configure_center(PublishCenterSettings& settings) override {
    settings.adb.adb_path = [this]() -> Result<std::filesystem::path> { return folder.adb(); };
    // The push gets a command built for it, while the short adb calls go through run below. Both
    // capture this fixture, so no job may outlive it.
    settings.adb.push_command = [this](std::filesystem::path adb_path, std::string serial_text) {
      return adb::async_endpoint_adb_command(folder.endpoint(),
                                             kavro::testing::test_private_adb().transports(),
                                             std::move(adb_path), std::move(serial_text), {});
    };
    settings.adb.run = [this](adb::AdbClient client, std::string serial_text,
                              std::vector<std::string> args) {
      return adb::run_adb_for_serial(broker, folder.endpoint_result(), std::move(client),
                                     std::move(serial_text), std::move(args));
    };
  }

  // Returns the new transfer ids, or an empty list after recording a failure. Callers therefore
  // use at(0) or check the size before indexing.
  std::vector<std::string> transfer(const std::vector<std::string>& assets) {
    auto reply =
        invoke("asset_transfer", R"({"assetIds":)" + json::write_compact(json::Value(assets)) +
                                     R"(,"deviceIds":["phone"]})");
    EXPECT_TRUE(reply.ok) << reply.json;
    auto parsed = json::parse(reply.json);
    return parsed && parsed->is_array() ? parsed->get<std::vector<std::string>>()
                                        : std::vector<std::string>{};
  }
  std::string status(const std::string& id) { return column("transfer_tasks", "status", id); }

  adb::testing::EndpointFolder folder{true};
  adb::PrivateAdbLock lock;
  adb::AdbCommandBroker broker{16};
  std::unique_ptr<phonesim::Device> phone;
  std::string serial;
};

} // namespace kavro::publish::testing
