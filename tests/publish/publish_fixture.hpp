#pragma once

// A publish center over a whole asset library in a temporary runtime root: a manual clock, a
// device map of the test's own, the center's commands behind a dispatcher, and readers of the
// stored rows.

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "publish/publish_center.hpp"
#include "publish/publish_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/assets/support/library_fixture.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/invoke_command.hpp"
#include "tests/support/test_private_adb.hpp"

#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::publish::testing {

using assets::testing::sample_asset;

inline std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// The test's stand-in for the toolbox's local device map.
class DeviceMap {
public:
  void put(std::string device_id, std::string serial) {
    std::lock_guard lock(mutex_);
    serials_[std::move(device_id)] = std::move(serial);
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }
  DeviceLookup lookup() {
    return [this](std::string_view id) -> Result<std::optional<std::string>> {
      std::lock_guard lock(mutex_);
      if (poisoned_)
        return fail(kPoisonedLockText);
      auto found = serials_.find(std::string(id));
      if (found == serials_.end())
        return std::optional<std::string>();
      return std::optional<std::string>(found->second);
    };
  }

private:
  std::mutex mutex_;
  std::map<std::string, std::string> serials_;
  bool poisoned_ = false;
};

class PublishFixture : public assets::testing::LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    PublishCenterSettings settings;
    settings.library = library.get();
    settings.runtime = &runtime;
    settings.device_lookup = devices.lookup();
    settings.clock = &clock;
    // The private adb whose endpoint and registry the test program set up.
    settings.adb.private_adb = &kavro::testing::test_private_adb();
    configure_center(settings);
    center = std::make_unique<PublishCenter>(std::move(settings));
    ASSERT_TRUE(register_publish_commands(registry, *center));
  }

  void TearDown() override {
    LibraryFixture::TearDown();
    center.reset();
  }

  virtual void configure_center(PublishCenterSettings&) {}

  shell::Reply invoke(std::string name, std::string args) {
    return kavro::testing::invoke_command(registry, app, runtime, std::move(name), std::move(args));
  }
  // The reply's JSON, expecting success.
  json::Value ok(std::string name, std::string args) {
    auto reply = invoke(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.json;
    auto value = json::parse(reply.json);
    return value ? *value : json::Value();
  }
  static shell::Reply error(std::string_view text) { return shell::Reply::failure(text); }

  // Runs statements on the library's connection.
  void sql(std::string_view statement) {
    auto ran = db([&](assets::sqlite::Database& connection) -> Status {
      if (auto batch = connection.execute_batch(statement); !batch)
        return fail(batch.error().message);
      return {};
    });
    ASSERT_TRUE(ran) << ran.error().message << " in " << statement;
  }
  // The stored `data` text of a row, or "<none>".
  std::string stored_text(std::string_view table, const std::string& id) {
    auto text = db([&](assets::sqlite::Database& connection) -> Result<std::string> {
      auto row = connection.query_row("SELECT data FROM " + std::string(table) + " WHERE id=?", id);
      if (!row)
        return std::string("<none>");
      auto data = row->text(0);
      return data ? *data : std::string("<not text>");
    });
    return text.value_or("<failed>");
  }
  json::Value stored_document(std::string_view table, const std::string& id) {
    auto value = json::parse(stored_text(table, id));
    return value ? *value : json::Value();
  }
  std::string column(std::string_view table, std::string_view name, const std::string& id) {
    auto text = db([&](assets::sqlite::Database& connection) -> Result<std::string> {
      auto row = connection.query_row(
          "SELECT " + std::string(name) + " FROM " + std::string(table) + " WHERE id=?", id);
      if (!row)
        return std::string("<none>");
      auto data = row->text(0);
      return data ? *data : std::string("<not text>");
    });
    return text.value_or("<failed>");
  }

  // A campaign made through the command; its id.
  std::string make_campaign(std::string name = "c") {
    auto list = ok("publish_campaign", R"({"name":)" + json_text(name) + "}");
    return list.at(0).at("id").get<std::string>();
  }
  // A publish task stored through the command; its id.
  std::string make_task(const std::string& campaign, const std::string& asset_id,
                        const std::string& device_id, std::string extra = {}) {
    const std::string id = Uuid::new_v4().to_string();
    auto reply = invoke("publish_save", R"({"tasks":[{"id":")" + id + R"(","campaignId":")" +
                                            campaign + R"(","assetId":")" + asset_id +
                                            R"(","deviceId":")" + device_id + "\"" + extra + "}]}");
    EXPECT_EQ(reply, shell::Reply::success("null"));
    return id;
  }

  // An asset whose file holds `content`, with its true digest, ready to transfer.
  std::string transferable_asset(std::string_view content, std::string name = "clip.MP4") {
    auto record = sample_asset(name);
    record.original_path = write_media(record.id + "/" + name, content).string();
    record.size = content.size();
    record.hash = crypto::sha256_hex(content);
    insert(record);
    return record.id;
  }
  // The payloads of the "asset-transfer" events of one transfer, in order.
  std::vector<json::Value> events_of(const std::string& id) {
    std::vector<json::Value> out;
    for (const auto& event : app.events()) {
      auto payload = json::parse(event.payload_json);
      if (event.name == "asset-transfer" && payload && payload->is_object() &&
          (*payload)["id"] == id)
        out.push_back(*payload);
    }
    return out;
  }
  // The outcome is stored and its event sent (the job stores first, then sends).
  bool transfer_ended(const std::string& id) {
    const auto status = column("transfer_tasks", "status", id);
    if (status != "SUCCESS" && status != "FAILED" && status != "CANCELLED")
      return false;
    const auto events = events_of(id);
    return !events.empty() && events.back()["status"] == status;
  }

  ManualClock clock{WallTime(std::chrono::seconds(1700000000))};
  DeviceMap devices;
  std::unique_ptr<PublishCenter> center;
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
};

} // namespace kavro::publish::testing
