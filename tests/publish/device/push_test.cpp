// Transfers end to end: the real adb server of a private endpoint, simulated phones, the asset
// library's real database and files.
#include "adb/adb_command.hpp"
#include "adb/runner.hpp"
#include "adb/server/server_fixture.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "core/crypto.hpp"
#include "peers/phonesim/phonesim.hpp"
#include "publish/publish_fixture.hpp"
#include "publish/transfer_job.hpp"

#include <gtest/gtest.h>

namespace kavro::publish {
namespace {

using namespace std::chrono_literals;
using assets::testing::eventually;
using testing::sample_asset;

class DevicePushTest : public testing::PublishFixture {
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
    auto listed = phonesim::wait_for_device_state(5038, serial, "device", 10s);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_TRUE(adb::register_device_transport(serial, 5038));
    PublishFixture::SetUp();
    devices.put("phone", serial);
  }

  void TearDown() override {
    if (center) {
      EXPECT_TRUE(eventually([&] { return center->jobs().size() == Result<std::size_t>(0); }));
      PublishFixture::TearDown();
    }
    phone.reset();
    adb::testing::stop_held_server(lock);
  }

  void configure_center(PublishCenterSettings& settings) override {
    settings.adb.adb_path = [this]() -> Result<std::filesystem::path> { return folder.adb(); };
    settings.adb.push_command = [this](const std::filesystem::path& adb_path,
                                       std::string_view serial_text) {
      return adb::endpoint_adb_command(folder.endpoint(), adb_path, serial_text);
    };
    settings.adb.run = [this](adb::AdbClient client, std::string serial_text,
                              std::vector<std::string> args) {
      return adb::run_adb_for_serial(broker, folder.endpoint_result(), std::move(client),
                                     std::move(serial_text), std::move(args));
    };
  }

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

TEST_F(DevicePushTest, the_file_lands_whole_under_its_final_name_and_is_scanned) {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7 + 3);
  const std::string id = transfer({transferable_asset(content, "clip.MP4")}).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }, 60s));
  const std::string final_path = "/sdcard/DCIM/Kavro/" + id + ".MP4";
  const json::Value stored = stored_document("transfer_tasks", id);
  EXPECT_EQ(stored["status"], "SUCCESS") << stored.dump();
  EXPECT_EQ(stored["remotePath"], final_path);
  EXPECT_EQ(stored["progress"], 100);
  EXPECT_EQ(stored["bytes"], content.size());
  const auto landed = phone->files().read(final_path);
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ(crypto::sha256_hex(*landed), crypto::sha256_hex(content));
  EXPECT_FALSE(phone->files().stat(final_path + ".part").has_value());
  const auto events = events_of(id);
  EXPECT_EQ(events.front()["status"], "TRANSFERRING");
  EXPECT_EQ(events.back(), stored);
  bool scanned = false;
  for (const auto& line : phone->record().shell)
    scanned = scanned || line.line.find("MEDIA_SCANNER_SCAN_FILE -d file://" + final_path) !=
                             std::string::npos;
  EXPECT_TRUE(scanned);
}

TEST_F(DevicePushTest, two_push_at_once_and_a_cancel_kills_the_push_and_removes_its_part) {
  phone->set_sync_rate(64 * 1024);
  const std::string content(4 * 1024 * 1024, 'x');
  const auto ids =
      transfer({transferable_asset(content, "a.mp4"), transferable_asset(content, "b.mp4"),
                transferable_asset(content, "c.mp4")});
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(eventually(
      [&] { return status(ids[0]) == "TRANSFERRING" && status(ids[1]) == "TRANSFERRING"; }));
  EXPECT_EQ(status(ids[2]), "WAITING") << "two permits only";
  // The first push is under way: its partial file is growing on the phone.
  const std::string part = "/sdcard/DCIM/Kavro/" + ids[0] + ".mp4.part";
  ASSERT_TRUE(eventually([&] {
    const auto info = phone->files().stat(part);
    return info && info->size > 0;
  }));
  EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + ids[0] + "\"}"),
            shell::Reply::success("null"));
  ASSERT_TRUE(eventually([&] { return transfer_ended(ids[0]); }));
  EXPECT_EQ(status(ids[0]), "CANCELLED");
  EXPECT_FALSE(phone->files().stat(part).has_value()) << "the partial file was removed";
  EXPECT_FALSE(phone->files().stat("/sdcard/DCIM/Kavro/" + ids[0] + ".mp4").has_value());
  ASSERT_TRUE(eventually([&] { return status(ids[2]) == "TRANSFERRING"; }))
      << "the waiting one takes the freed permit";
  for (const auto& id : {ids[1], ids[2]})
    EXPECT_EQ(invoke("asset_transfer_cancel", R"({"id":")" + id + "\"}"),
              shell::Reply::success("null"));
  for (const auto& id : ids)
    ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
}

TEST_F(DevicePushTest, a_folder_the_phone_refuses_fails_before_any_push) {
  phone->set_shell_fault("mkdir", phonesim::Fault{.exit_code = 1});
  const std::string id = transfer({transferable_asset("abc", "notes.txt")}).at(0);
  ASSERT_TRUE(eventually([&] { return transfer_ended(id); }));
  EXPECT_EQ(stored_document("transfer_tasks", id)["error"], kPhoneFolderNotWritable);
  for (const auto& op : phone->record().files)
    EXPECT_NE(op.op, "SEND") << op.path;
}

} // namespace
} // namespace kavro::publish
