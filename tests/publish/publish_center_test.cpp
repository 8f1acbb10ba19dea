// The program's publish center pushes through its private adb: a push goes to the server that
// serves its phone, and choosing that server (a probe of its port) never holds the thread that
// runs the center's transfers, which serves every other phone's push and the commands' jobs.
#include "adb/packaged_endpoint.hpp"
#include "adb/private_adb.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/runtime.hpp"
#include "device/local_devices.hpp"
#include "publish/publish_center.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/publish/publish_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::publish {
namespace {

namespace asio = boost::asio;
using assets::testing::eventually;

constexpr const char* kSerial = "system-server-phone";

class program_transfer_adb : public testing::PublishFixture {
protected:
  void configure_center(PublishCenterSettings& settings) override {
    adb_path = temp.path() / "vendor/platform-tools/adb";
    std::filesystem::create_directories(adb_path.parent_path());
    kavro::testing::write_file(adb_path, adb::testing::kScriptedAdb);
    std::filesystem::permissions(adb_path, std::filesystem::perms::owner_all);
    auto initialized = adb::initialize_packaged_adb_endpoint(temp.path() / "adb", adb_path, adb);
    ASSERT_TRUE(initialized) << initialized.error().message;
    ASSERT_TRUE(adb.transports().register_device_transport(kSerial, adb::kSystemServerPort));
    settings.adb =
        built_in_publish_center_settings(*library, device::LocalDevices(adb, root_slot)).adb;
    // The short commands answer at once: only the push's own command is built here.
    settings.adb.run =
        [this](adb::AdbClient, std::string serial,
               std::vector<std::string> args) -> asio::awaitable<adb::AdbResult<std::string>> {
      std::string line = serial;
      for (const auto& arg : args)
        line += " " + arg;
      std::lock_guard lock(mutex);
      commands.push_back(line);
      co_return std::string();
    };
    settings.runtime = &transfers;
  }

  void TearDown() override {
    held.release();
    EXPECT_TRUE(eventually([&] { return center->jobs().size() == Result<std::size_t>(0); }))
        << "a transfer job did not end";
    PublishFixture::TearDown();
  }

  adb::testing::HeldProbe held;
  adb::testing::ProbedPrivateAdb adb{held.probe()};
  // One thread, so that a transfer that held it would hold every other one.
  async::Runtime transfers{{.threads = 1, .thread_name = "transfers"}};
  std::filesystem::path adb_path;
  std::mutex mutex;
  std::vector<std::string> commands;
};

TEST_F(program_transfer_adb, a_push_whose_server_is_being_probed_holds_no_thread_of_the_transfers) {
  devices.put("phone", kSerial);
  const std::string content = "pushed once the probe answered";
  auto reply = invoke("asset_transfer", R"({"assetIds":[")" + transferable_asset(content) +
                                            R"("],"deviceIds":["phone"]})");
  ASSERT_TRUE(reply.ok) << reply.json;
  const std::string id = json::parse(reply.json)->at(0).get<std::string>();
  ASSERT_TRUE(eventually([&] { return held.entered(); })) << "the push's command was not built";
  std::atomic<bool> ran{false};
  asio::post(transfers.executor(), [&ran] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }))
      << "the transfers' thread waited for the probe";

  held.release();
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  EXPECT_EQ(column("transfer_tasks", "status", id), "SUCCESS")
      << stored_document("transfer_tasks", id).dump();
  EXPECT_EQ(kavro::testing::read_file(adb_path.string() + ".pushed"), content);
  const auto argv =
      adb::testing::EndpointFolder::lines(kavro::testing::read_file(adb_path.string() + ".argv"));
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 7),
            (std::vector<std::string>{"-H", "127.0.0.1", "-P", "5037", "-s", kSerial, "push"}))
      << "the push went to the phone's server, the system one";
}

} // namespace
} // namespace kavro::publish
