// An imported ADB key pair is the one the restarted private server signs with: a phone that
// trusts only that key comes online through the toolbox's import and restart, and not before.
#include "core/process/run.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"
#include "tests/toolbox/simulator/toolbox_fixture.hpp"
#include "toolbox/detail/adb_key_import.hpp"
#include "toolbox/detail/power_actions.hpp"

#include <gtest/gtest.h>

namespace kavro::toolbox {
namespace {

using namespace std::chrono_literals;
using testing::ToolboxSimulator;

// The key files are read as text but the import takes bytes, so the string is copied byte for byte
// with nothing trimmed or converted.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  const std::string text = kavro::testing::read_file(path);
  return {text.begin(), text.end()};
}

TEST_F(ToolboxSimulator, an_imported_key_is_trusted_by_the_phone_once_the_server_restarts) {
  const auto key = temp / "keys/adbkey";
  std::filesystem::create_directories(key.parent_path());
  // The real adb's keygen writes the private key to the given path and the public one beside it
  // with .pub added, so the pair has the form adb itself produces.
  auto generated = process::run_blocking(
      process::Command{.program = testing::kRealAdb, .args = {"keygen", key.string()}});
  ASSERT_TRUE(generated && generated->status.success());
  const std::string public_line = kavro::testing::read_file(key.string() + ".pub");

  phonesim::DeviceConfig config;
  // The phone allows this one key only, so going online later can be put down to nothing but the
  // imported pair.
  config.authorized_keys = {public_line};
  auto started = phonesim::Device::start(std::move(config));
  ASSERT_TRUE(started) << started.error().message;
  auto phone = std::move(*started);
  auto serial = phone->register_emulator(adb::kPrivateServerPort);
  ASSERT_TRUE(serial) << serial.error().message;
  // The server's own key is refused; it offers its public key, which nobody allows.
  ASSERT_TRUE(phonesim::wait_for_device_state(adb::kPrivateServerPort, *serial, "unauthorized",
                                              kavro::testing::kHang));
  // The state can change before the phone has recorded an offer, and front() on an empty list is
  // undefined, so the test waits for the first entry.
  ASSERT_TRUE(async::testing::eventually([&] { return !phone->record().offered_keys.empty(); }));
  // The .pub line is the encoded key, a space and a comment; cutting at the first space leaves the
  // part that is compared with the offered key.
  EXPECT_NE(phone->record().offered_keys.front(), public_line.substr(0, public_line.find(' ')))
      << "the server signed with a key of its own";

  // The final true permits replacing a pair already in the folder; without it an existing key ends
  // in a request for confirmation.
  auto imported =
      run(import_adb_key(devices.adb(), file_bytes(key), file_bytes(key.string() + ".pub"), true));
  ASSERT_TRUE(imported) << imported.error().message;
  // The import does not touch the running server, which goes on with the key it has loaded. Only a
  // new process reads the new pair.
  auto restarted = run(restart_local_adb_server(devices.adb()));
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(*restarted, kAdbServerRestarted);

  // The emulator was registered with the server that has just been stopped, so the new one has to
  // be told of it, and the serial is taken afresh.
  serial = phone->register_emulator(adb::kPrivateServerPort);
  ASSERT_TRUE(serial) << serial.error().message;
  auto online = phonesim::wait_for_device_state(adb::kPrivateServerPort, *serial, "device",
                                                kavro::testing::kHang);
  EXPECT_TRUE(online) << online.error().message;
}

} // namespace
} // namespace kavro::toolbox
