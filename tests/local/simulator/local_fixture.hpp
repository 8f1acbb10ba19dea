#pragma once

// The local device session against the real adb: the process's runtime root and packaged
// endpoint in a temporary folder, simulated phones registered with the private server (5038) or
// a system server (5037) the case starts itself, and a local context of the case's own. Each case
// runs in a network namespace of its own, so the process-wide tables start empty in every case.

#include "adb/adb_command.hpp"
#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "core/process/spawn.hpp"
#include "local/local_context.hpp"
#include "shell/runtime_root.hpp"
#include "tests/core/async/support.hpp"
#include "tests/local/local_context_fixture.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/temp_folder.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace kavro::local::testing {

using namespace std::chrono_literals;

inline constexpr const char* kLocalRealAdb = "/usr/bin/adb";

template <class T> std::string local_error_of(const Result<T>& result) {
  return result ? std::string("(succeeded)") : result.error().message;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalSimulator : public ::testing::Test {
protected:
  void SetUp() override {
    if (!kavro::testing::only_loopback_network())
      GTEST_SKIP() << "binds adb's fixed ports: run it through ctest (a network namespace)";
    if (!std::filesystem::exists(kLocalRealAdb))
      GTEST_SKIP() << "adb is not installed";
    root = temp.path() / "root";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(shell::runtime_root_slot().set(root));
    adb = temp.path() / "vendor/platform-tools/adb";
    std::filesystem::create_directories(adb.parent_path());
    std::filesystem::create_symlink(kLocalRealAdb, adb);
    server_file = temp.path() / "vendor/scrcpy/scrcpy-server";
    std::filesystem::create_directories(server_file.parent_path());
    std::ofstream(server_file) << "server";
    auto initialized = adb::initialize_packaged_adb_endpoint(root / "adb", adb, local.adb());
    ASSERT_TRUE(initialized) << initialized.error().message;
    local.tool_paths().scrcpy_server = [this]() -> Result<std::filesystem::path> {
      server_path_asked.fetch_add(1);
      return server_file;
    };
    if (private_server_at_start)
      start_private_server();
  }

  void TearDown() override { run(kavro::testing::stop_private_adb_server()); }

  template <class T> T run(boost::asio::awaitable<T> work) {
    return async::testing::block_on(async::default_runtime(), std::move(work));
  }

  void start_private_server() {
    auto started = run(adb::ensure_private_adb_server(local.adb()));
    ASSERT_TRUE(started) << started.error().message;
  }

  // A system ADB server of this user on 5037, as another adb installation would run it.
  void start_system_server() {
    process::Command command{.program = adb,
                             .args = {"-L", "tcp:5037", "server", "nodaemon"},
                             .stdout_mode = process::OutputMode::null,
                             .stderr_mode = process::ErrorOutputMode::null};
    auto endpoint = adb::packaged_adb_endpoint(local.adb());
    ASSERT_TRUE(endpoint);
    adb::apply_adb_environment(**endpoint, command, adb::kSystemServerPort);
    auto child = process::spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().text();
    system_server = std::move(*child);
    ASSERT_TRUE(
        async::testing::eventually([] { return adb::adb_port_answers(adb::kSystemServerPort); }));
  }

  // A phone that the server on `port` lists as a device; mapped under `device_id` if given.
  std::unique_ptr<phonesim::Device> add_phone(std::uint16_t port,
                                              std::optional<std::string> device_id = {},
                                              phonesim::DeviceConfig config = {},
                                              std::string_view state = "device") {
    auto phone = kavro::testing::start_listed_phone(port, std::move(config), state);
    if (phone && device_id) {
      EXPECT_TRUE(
          local.devices().map().record_claimed_device(*device_id, phone->emulator_serial()));
    }
    return phone;
  }

  // Cases that need the private server from the start set this in their constructor.
  bool private_server_at_start = false;
  // The phones, tracker states and locks of the case's commands.
  LocalContext local = test_local_context();
  kavro::testing::TempFolder temp;
  std::filesystem::path root;
  std::filesystem::path adb;
  std::filesystem::path server_file;
  std::atomic<int> server_path_asked{0};
  std::optional<process::Child> system_server;
};

} // namespace kavro::local::testing
