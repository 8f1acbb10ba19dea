// The simulator as a program of its own: a phone started with --authorized-keys trusts exactly
// the keys of that file, so it comes online for a server signing with one of them and stays
// unauthorized for any other; its address flags say where it listens.
#include "core/process/spawn.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim_test/phonesim_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/program_lines.hpp"

#include <filesystem>
#include <fstream>

namespace kavro::phonesim::testing {
namespace {

namespace stdfs = std::filesystem;

process::ProcessResult<process::Child> start_program(std::vector<std::string> args) {
  return process::spawn(
      process::Command{.program = kavro::testing::binary_dir() / "tests/peers/phonesim",
                       .args = std::move(args),
                       .stderr_mode = process::ErrorOutputMode::null});
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(phonesim_adb, program_phones_trust_only_the_keys_of_their_authorized_keys_file) {
  const stdfs::path own_key = server_->folder() / ".android/adbkey.pub";
  ASSERT_TRUE(stdfs::exists(own_key)) << "the server made no key of its own";
  const stdfs::path other_key = server_->folder() / "other/adbkey";
  stdfs::create_directories(other_key.parent_path());
  const auto generated = server_->adb({"keygen", other_key.string()});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;

  struct Case {
    const char* name;
    std::string keys; // the file's text
    const char* listed_as;
  };
  const std::vector<Case> cases{
      {"the server's own key", read_text(own_key), "device"},
      // Blank lines and another key around it: every line is a key of its own.
      {"among others", "\n" + read_text(other_key.string() + ".pub") + "\n" + read_text(own_key),
       "device"},
      {"another key only", read_text(other_key.string() + ".pub"), "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = server_->folder() / "trusted.pub";
    std::ofstream(file, std::ios::trunc) << c.keys;
    auto program = start_program(
        {"--authorized-keys", file.string(), "--emulator", std::to_string(AdbServer::kPort)});
    ASSERT_TRUE(program) << program.error().text();
    auto out = program->take_stdout();
    const std::string port = kavro::testing::read_output_line(out);
    ASSERT_FALSE(port.empty());
    const std::string serial = "emulator-" + std::to_string(std::stoi(port) - 1);
    auto listed = wait_for_device_state(AdbServer::kPort, serial, c.listed_as, kListed);
    EXPECT_TRUE(listed) << listed.error().message;
    (void)program->kill();
    (void)program->wait();
    (void)wait_for_device_gone(AdbServer::kPort, serial, kListed);
  }
}

TEST_F(phonesim_adb, program_refuses_an_authorized_keys_file_without_a_key) {
  const stdfs::path blank = server_->folder() / "blank.pub";
  std::ofstream(blank) << "\n \n";
  for (const auto& file : {blank, server_->folder() / "missing.pub"}) {
    auto program = start_program({"--authorized-keys", file.string()});
    ASSERT_TRUE(program) << program.error().text();
    auto ended = program->wait();
    ASSERT_TRUE(ended) << file;
    EXPECT_EQ(*ended, process::ExitStatus::exited(2)) << file;
  }
}

// The main and Wi-Fi addresses come from the command line: the server reaches the phone at the
// one, and after tcpip at the other.
TEST_F(phonesim_adb, program_listens_where_its_address_flags_say) {
  auto program = start_program({"--listen", "127.0.0.3", "--wifi-address", "127.0.0.4"});
  ASSERT_TRUE(program) << program.error().text();
  auto out = program->take_stdout();
  const std::string usb = "127.0.0.3:" + kavro::testing::read_output_line(out);
  EXPECT_EQ(server_->adb({"connect", usb}).exit_code, 0);
  ASSERT_TRUE(wait_for_device_state(AdbServer::kPort, usb, "device", kListed));
  EXPECT_EQ(server_->adb({"-s", usb, "tcpip", "5557"}).exit_code, 0);
  const auto wifi = server_->adb({"connect", "127.0.0.4:5557"});
  EXPECT_EQ(wifi.exit_code, 0) << wifi.out;
  EXPECT_TRUE(wait_for_device_state(AdbServer::kPort, "127.0.0.4:5557", "device", kListed));
  (void)program->kill();
  (void)program->wait();
}

TEST_F(phonesim_adb, program_refuses_bad_address_flags) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  for (const auto& c : {Case{{"--wifi-listen", "maybe"}, 2}, Case{{"--wifi-listen"}, 2},
                        Case{{"--wifi-address", "wlan0"}, 1}, Case{{"--listen", "x"}, 1}}) {
    auto program = start_program(c.args);
    ASSERT_TRUE(program) << program.error().text();
    auto ended = program->wait();
    ASSERT_TRUE(ended) << c.args[0];
    EXPECT_EQ(*ended, process::ExitStatus::exited(c.exit_code)) << c.args[0];
  }
}

} // namespace
} // namespace kavro::phonesim::testing
