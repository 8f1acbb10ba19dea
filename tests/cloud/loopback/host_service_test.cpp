// The host service started against the fake cloud's WebSocket on loopback.
#include "adb/packaged_endpoint.hpp"
#include "cloud/host_config.hpp"
#include "cloud/host_service.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/thread_gate.hpp"
#include "tests/support/waiting.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro::cloud {
namespace {

constexpr std::string_view kServiceCredential = "service-credential";

// Each case runs in a process of its own: the root and the endpoint are set once.
class HostServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(shell::runtime_root_slot().set(temp_ / "root"));
    std::filesystem::create_directories(temp_ / "root/adb");
    kavro::testing::write_file(temp_ / "adb-tool", "adb");
    ASSERT_TRUE(adb::initialize_packaged_adb_endpoint(temp_ / "root/adb", temp_ / "adb-tool",
                                                      kavro::testing::test_private_adb()));
    kavro::testing::write_file(temp_ / "machine-id", "machine\n");
    protection_.user_key_folder = temp_ / "keys/user";
    protection_.machine_key_folder = temp_ / "keys/machine";
    protection_.machine_id_path = temp_ / "machine-id";
  }
  void TearDown() override {
    replace_host_service_task(context(), async::Task<void>());
    for (std::size_t i = 0; i < cloud_.connections(); ++i)
      cloud_.wait_ended(i);
  }

  HostServiceOptions options() {
    HostServiceOptions out;
    out.signaling.connection.origin = cloud_.url();
    out.signaling.endpoint_ready = [] { return true; };
    // The device watcher and the encoder experiment are not what these cases watch, and the
    // watcher's lines would reach the context's sink beside the relay lines.
    out.signaling.start_host_tasks = [](async::Runtime&, const host::HostRuntime&,
                                        const host::HostServiceSettings&,
                                        const host::EncoderExperimentOptions&) {};
    const auto scrcpy = temp_ / "scrcpy-server";
    out.scrcpy_server_path = [scrcpy]() -> Result<std::filesystem::path> { return scrcpy; };
    out.protection = protection_;
    return out;
  }
  Status start(HostConfig given, HostServiceOptions with) {
    return async::testing::block_on(
        runtime_, start_host_service(context(), runtime_, std::move(given), std::move(with)));
  }
  HostConfig config(std::string server_ws) {
    auto built = build_host_config(std::move(server_ws), "host-1", kServiceCredential, protection_);
    EXPECT_TRUE(built);
    return *built;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
  }
  // The service's context: its lines are the case's, its connection records go to the case's
  // folder. The sink holds the lines itself, since the service's tasks may outlive the case.
  const host::HostContext& context() {
    if (!context_) {
      context_.emplace(host::testing::test_host_context(
          {.lines =
               [lines = lines_](std::string_view line) {
                 std::lock_guard lock(lines->mutex);
                 lines->lines.emplace_back(line);
               },
           .endpoint_root = host::testing::endpoint_at(temp_.path())}));
    }
    return *context_;
  }

  kavro::testing::TempFolder temp_;
  platform::ProtectOptions protection_;
  peers::FakeCloud cloud_{{std::string(kServiceCredential), std::nullopt}};
  async::Runtime runtime_;
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::optional<host::HostContext> context_;
};

TEST_F(HostServiceTest, logs_the_relays_and_connects) {
  ASSERT_TRUE(start(config(cloud_.url()), options()));
  const auto upgrades = cloud_.wait_upgrades(1);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0].accepted);
  EXPECT_EQ(lines(), std::vector<std::string>{"PRIVATE RELAY runtime path=" +
                                              (temp_ / "root/config/relay.ini").string() +
                                              " enabled=false config=[]"});
}

TEST_F(HostServiceTest, a_second_start_replaces_the_first_and_a_failed_one_keeps_it) {
  ASSERT_TRUE(start(config(cloud_.url()), options()));
  // The relay announcement is the first frame of every connection.
  ASSERT_EQ(cloud_.wait_frames(0, 1).size(), 1u);

  HostConfig corrupt = config(cloud_.url());
  corrupt.encrypted_credential = "not base64!";
  auto refused = start(corrupt, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kHostCredentialCorrupt);
  EXPECT_EQ(cloud_.connections(), 1u);

  ASSERT_TRUE(start(config(cloud_.url()), options()));
  ASSERT_EQ(cloud_.wait_frames(1, 1).size(), 1u);
  // The first service's connection ends because its task was aborted.
  EXPECT_TRUE(cloud_.wait_ended(0));
  EXPECT_EQ(cloud_.connections(), 2u);
}

// The start-up step reads the configuration, the credential's key and relay.ini, and looks for
// the server file: it waits on the disk, and no thread of the runtime that runs it waits too.
TEST_F(HostServiceTest, the_start_up_step_waits_on_the_disk_off_the_runtime_threads) {
  ASSERT_TRUE(save_host_config(config(cloud_.url()), temp_ / "root/config/host-config.json"));
  kavro::testing::ThreadGate searching;
  auto given = options();
  given.scrcpy_server_path = [&searching, found = given.scrcpy_server_path] {
    searching.pass();
    return found();
  };
  async::Runtime one{{.threads = 1, .thread_name = "start-up"}};
  auto started =
      async::spawn(one, start_configured_host_service(context(), runtime_, std::move(given)));
  ASSERT_TRUE(searching.wait_arrived(1, kavro::testing::kHang)) << "no server file was looked for";
  std::atomic<bool> ran{false};
  boost::asio::post(one.executor(), [&ran] { ran = true; });
  EXPECT_TRUE(kavro::testing::eventually([&] { return ran.load(); }))
      << "the runtime's thread waited for the search";
  searching.open();
  auto done = async::testing::block_on(one, started.join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << done->error().message;
  EXPECT_EQ(cloud_.wait_upgrades(1).size(), 1u);
}

TEST_F(HostServiceTest, refuses_another_origin_before_decrypting_or_logging) {
  HostConfig edited = config("wss://elsewhere.invalid/api/v1/ws/host");
  edited.encrypted_credential = "not base64!";
  auto refused = start(edited, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Kavro Host origin rejected");
  EXPECT_TRUE(lines().empty());
}

} // namespace
} // namespace kavro::cloud
