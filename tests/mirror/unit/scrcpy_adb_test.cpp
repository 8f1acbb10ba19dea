// The engine's adb runs on threads that serve other phones too (a capture thread, the interactive
// thread): choosing the server of a phone of the system adb server probes its port, which blocks,
// and that thread never waits for it. A dropped session removes its forward on the server its
// start used.
#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/private_adb.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_session.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr const char* kPhone = "system-server-phone";
constexpr std::uint16_t kForwardPort = 27183;

struct Start {
  const char* name;
  // What a phone's thread runs: a start that gives the child, or one that waits for nothing.
  std::function<asio::awaitable<ScrcpyResult<StartedServer>>(const adb::AdbTool&)> run;
  // The words after the server's options and the serial.
  std::vector<std::string> words;
};

void PrintTo(const Start& start, std::ostream* out) {
  *out << start.name;
}

// A phone of the system server, reached through the scripted adb.
class phone_of_the_system_server : public ::testing::Test {
protected:
  void SetUp() override {
    adb_path = folder.path() / "vendor/platform-tools/adb";
    stdfs::create_directories(adb_path.parent_path());
    kavro::testing::write_file(adb_path, adb::testing::kScriptedAdb);
    stdfs::permissions(adb_path, stdfs::perms::owner_all);
    auto initialized = adb::initialize_packaged_adb_endpoint(folder.path() / "adb", adb_path, adb);
    ASSERT_TRUE(initialized) << initialized.error().message;
    ASSERT_TRUE(adb.transports().register_device_transport(kPhone, adb::kSystemServerPort));
  }
  void TearDown() override { held.release(); }

  std::vector<std::string> last_argv() const {
    return adb::testing::EndpointFolder::lines(
        kavro::testing::read_file(adb_path.string() + ".argv"));
  }

  kavro::testing::TempFolder folder;
  stdfs::path adb_path;
  adb::testing::HeldProbe held;
  adb::testing::ProbedPrivateAdb adb{held.probe()};
  async::Runtime phones{{.threads = 1, .thread_name = "phones-thread"}};
};

class engine_adb_on_a_phone_thread : public phone_of_the_system_server,
                                     public ::testing::WithParamInterface<Start> {};

TEST_P(engine_adb_on_a_phone_thread, goes_on_while_the_phone_server_probe_waits) {
  const adb::AdbTool tool{&adb, adb_path};
  auto started = async::spawn(phones, GetParam().run(tool));
  ASSERT_TRUE(kavro::testing::eventually([&] { return held.entered(); }));
  std::atomic<bool> ran{false};
  asio::post(phones.executor(), [&ran] { ran = true; });
  EXPECT_TRUE(kavro::testing::eventually([&] { return ran.load(); }))
      << "the phones' thread waited for the probe";

  held.release();
  auto child = async::testing::block_on(phones, started.join());
  ASSERT_TRUE(child);
  ASSERT_TRUE(*child) << child->error().text();
  // What was started went to the phone's server, the system one.
  std::vector<std::string> expected{"-H", "127.0.0.1", "-P", "5037", "-s", kPhone};
  expected.insert(expected.end(), GetParam().words.begin(), GetParam().words.end());
  EXPECT_TRUE(kavro::testing::eventually([&] { return last_argv() == expected; }));
}

INSTANTIATE_TEST_SUITE_P(
    starts, engine_adb_on_a_phone_thread,
    ::testing::Values(
        Start{"launch_in_one_line",
              [](const adb::AdbTool& tool) { return spawn_adb_shell(tool, kPhone, "true"); },
              {"shell", "true"}},
        Start{"launch_word_by_word",
              [](const adb::AdbTool& tool) { return spawn_scrcpy_server(tool, kPhone, {"true"}); },
              {"shell", "true"}}),
    [](const ::testing::TestParamInfo<Start>& info) { return std::string(info.param.name); });

// The forward of a dropped session lives on the server its start went through: its removal goes
// there, probing nothing, even once the phone is registered on the other server.
TEST_F(phone_of_the_system_server, a_dropped_sessions_forward_removal_goes_to_the_server_it_used) {
  held.release();
  const adb::AdbTool tool{&adb, adb_path};
  auto started = async::testing::block_on(phones, spawn_scrcpy_server(tool, kPhone, {"true"}));
  ASSERT_TRUE(started) << started.error().text();
  const std::vector<std::string> through_system_server{"-H",   "127.0.0.1", "-P",
                                                       "5037", "-s",        kPhone};
  auto expected = through_system_server;
  expected.insert(expected.end(), {"shell", "true"});
  // The start's adb has written what it was given: what is written next is the removal's.
  ASSERT_TRUE(kavro::testing::eventually([&] { return last_argv() == expected; }));
  std::optional<ServerSession> session(std::in_place, std::move(*started), tool, kPhone,
                                       kForwardPort);
  const int probes = held.probes();
  ASSERT_TRUE(adb.transports().register_device_transport(kPhone, adb::kPrivateServerPort));

  session.reset();
  expected = through_system_server;
  expected.insert(expected.end(), {"forward", "--remove", "tcp:27183"});
  EXPECT_TRUE(kavro::testing::eventually([&] { return last_argv() == expected; }))
      << "the removal went to another server than the forward's";
  EXPECT_EQ(held.probes(), probes);
}

} // namespace
} // namespace kavro::mirror
