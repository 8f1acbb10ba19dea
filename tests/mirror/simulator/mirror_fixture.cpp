/*
 * Builds the surroundings a simulator case runs in, takes them down again, and answers questions
 * about what happened in them. The packaged endpoint is made once and shared by the whole test
 * program, while the adb server and the phone last for one case. SetUp brings them up in order of
 * dependence: endpoint, adb server, phone, emulated scrcpy server, registration. The queries read
 * the phone's own record or ask the real adb server, so they report what arrived there and not
 * what the engine says it sent.
 */
#include "tests/mirror/simulator/mirror_fixture.hpp"

#include "adb/packaged_endpoint.hpp"
#include "adb/private_server.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "core/process/run.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <fstream>

namespace kavro::mirror::testing {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::TempFolder;

constexpr const char* kRealAdb = "/usr/bin/adb";
constexpr auto kListed = kavro::testing::kHang;

// The test program's packaged endpoint: set once, with the real adb, in a folder kept for the run.
struct ProcessEndpoint {
  // The folders must exist before the link and the file are put in them. The outcome is stored
  // instead of asserted, because a fatal googletest assertion cannot be used in a constructor;
  // SetUp asserts it for each case.
  ProcessEndpoint() {
    adb = folder.path() / "vendor/platform-tools/adb";
    stdfs::create_directories(adb.parent_path());
    stdfs::create_symlink(kRealAdb, adb);
    server_file = folder.path() / "vendor/scrcpy/scrcpy-server";
    stdfs::create_directories(server_file.parent_path());
    kavro::testing::write_file(server_file, "PK\x03\x04 a stand-in for the server jar");
    initialized = adb::initialize_packaged_adb_endpoint(folder.path() / "adb", adb,
                                                        kavro::testing::test_private_adb());
  }
  // This is declared first and so destroyed last; both paths below point into it.
  TempFolder folder;
  stdfs::path adb;
  stdfs::path server_file;
  Status initialized;
};

// The function-local static is built at the first call, so a case that is skipped before that call
// creates no folder. Later calls get the same object, which keeps the endpoint from being
// initialized twice.
ProcessEndpoint& process_endpoint() {
  static ProcessEndpoint endpoint;
  return endpoint;
}

} // namespace

// At most 18 full pauses of 80 ms fit into the 1500 ms, so a failing start still probes repeatedly
// but ends soon.
ControlSessionLimits quick_session_limits() {
  return {.readiness = 1500ms, .probe_pause = 80ms, .byte_wait = 300ms};
}

TemporaryClipboardLimits quick_clipboard_limits() {
  return {.readiness = 1500ms,
          .retry_pause = 100ms,
          .byte_wait = 200ms,
          .exchange = 500ms,
          .linger = 150ms};
}

// A connection that is given up before its byte arrives is taken by the server as its stream,
// which then ends: the byte waits are long too.
ControlSessionLimits generous_session_limits() {
  // The probe pause keeps its short value: it does not end a start, it only sets how soon a server
  // that begins to listen is noticed.
  auto limits = quick_session_limits();
  limits.readiness = kavro::testing::kGenerousLimit;
  limits.byte_wait = kavro::testing::kGenerousLimit;
  return limits;
}

TemporaryClipboardLimits generous_clipboard_limits() {
  // The retry pause and the linger time stay short; only the three limits set below are raised.
  auto limits = quick_clipboard_limits();
  limits.readiness = kavro::testing::kGenerousLimit;
  limits.byte_wait = kavro::testing::kGenerousLimit;
  limits.exchange = kavro::testing::kGenerousLimit;
  return limits;
}

void MirrorSimulator::SetUp() {
  // This comes before anything that binds a port. A skip here returns from SetUp and the test body
  // does not run, but googletest still calls TearDown.
  if (!kavro::testing::only_loopback_network()) {
    GTEST_SKIP() << "binds adb's port 5038: run it through ctest (a network namespace)";
  }
  if (!stdfs::exists(kRealAdb))
    GTEST_SKIP() << "adb is not installed";
  auto& endpoint = process_endpoint();
  ASSERT_TRUE(endpoint.initialized) << endpoint.initialized.error().message;
  server_file_ = endpoint.server_file;

  // The phone registers with this server further down, so the server has to be running first.
  auto started = run(adb::ensure_private_adb_server(kavro::testing::test_private_adb()));
  ASSERT_TRUE(started) << started.error().message;

  auto device = phonesim::Device::start(phone_config());
  ASSERT_TRUE(device) << device.error().message;
  phone = std::move(*device);
  // The emulated server is installed before the phone is registered, so it is in place by the time
  // adb can reach the phone.
  server = scrcpy::ScrcpyServer::install(*phone);
  auto registered = phone->register_emulator(adb::kPrivateServerPort);
  ASSERT_TRUE(registered) << registered.error().message;
  serial = *registered;
  // Registering only announces the phone. adb lists it as "device" once the connection is
  // established, and commands sent earlier could be refused.
  auto listed = phonesim::wait_for_device_state(adb::kPrivateServerPort, serial, "device", kListed);
  ASSERT_TRUE(listed) << listed.error().message;
  // The private adb has a transport registry of its own, so the serial is entered there with its
  // server port as a separate step.
  ASSERT_TRUE(kavro::testing::test_private_adb().transports().register_device_transport(
      serial, adb::kPrivateServerPort));
}

void MirrorSimulator::TearDown() {
  // The phone is null here when SetUp was skipped or failed early, which reset() accepts. It goes
  // before the adb server it is connected to.
  phone.reset();
  run(kavro::testing::stop_private_adb_server());
}

stdfs::path MirrorSimulator::adb_path() const {
  return process_endpoint().adb;
}

// Only the path varies, not the private adb behind it, so a case can name a program that does not
// exist and leave the rest unchanged.
adb::AdbTool MirrorSimulator::adb_at(stdfs::path path) const {
  return adb::AdbTool{&kavro::testing::test_private_adb(), std::move(path)};
}

std::vector<std::string> MirrorSimulator::forwards() {
  auto listed =
      run(run_scrcpy_adb(kavro::testing::kGenerousLimit, adb(), serial, {"forward", "--list"}));
  // A failed listing fails the test here and gives an empty list. The check is not fatal because a
  // fatal one can only be used in a function returning void.
  EXPECT_TRUE(listed) << listed.error().text();
  std::vector<std::string> lines;
  if (!listed)
    return lines;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    // Without a newline, substr(0, npos) takes all that is left, so a last line without a line end
    // still counts. The text "a\n\nb" gives "a" and "b": the empty piece between them is dropped.
    if (const auto line = rest.substr(0, newline); !line.empty())
      lines.emplace_back(line);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  return lines;
}

bool MirrorSimulator::forwards_become_empty() {
  // Each attempt runs a complete adb listing, so the wait is made of real adb commands and not of
  // looks at a stored value.
  return async::testing::eventually([&] { return forwards().empty(); });
}

std::size_t MirrorSimulator::shell_lines_starting(const std::vector<std::string>& words) const {
  std::size_t count = 0;
  for (const auto& line : phone->record().shell) {
    // The size is compared first, because std::equal would read past the end of a line shorter
    // than the words asked for.
    if (line.args.size() >= words.size() &&
        std::equal(words.begin(), words.end(), line.args.begin())) {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> MirrorSimulator::launch_line_on_phone() const {
  // This copy is needed because both ends of the loop must come from the same container, and the
  // record may grow meanwhile.
  const auto shell = phone->record().shell;
  // Walking backwards makes the latest launch win over earlier ones and passes over other shell
  // commands, such as a file test.
  for (auto line = shell.rbegin(); line != shell.rend(); ++line) {
    if (line->args.empty() || line->args[0] != "app_process")
      continue;
    std::vector<std::string> words;
    // The shell takes assignments off the front of the line, so they are put back as NAME=value
    // ahead of the command: first CLASSPATH=..., then app_process and its arguments.
    for (const auto& [name, value] : line->env)
      words.push_back(name + "=" + value);
    words.insert(words.end(), line->args.begin(), line->args.end());
    return words;
  }
  return {};
}

std::size_t MirrorSimulator::paste_keys() const {
  std::size_t count = 0;
  for (const auto& input : phone->record().inputs) {
    // The arguments must be exactly this one word; a key event with any other argument is not
    // counted.
    if (input.verb == "keyevent" && input.args == std::vector<std::string>{"279"})
      ++count;
  }
  return count;
}

std::size_t MirrorSimulator::server_pushes() const {
  std::size_t count = 0;
  for (const auto& op : phone->record().files) {
    // In adb's sync protocol a SEND request names its target as the path, a comma and the mode.
    // Comparing only the start matches the path with or without that ending.
    if (op.op == "SEND" && op.path.starts_with(kJar))
      ++count;
  }
  return count;
}

std::string h264_fixture() {
  // The static runs FFmpeg at the first call only; later calls return the stored bytes. Ten frames
  // at ten per second make one second of video.
  static const std::string fixture = [] {
    TempFolder folder;
    const auto output = folder.path() / "fixture.h264";
    process::Command command{.program = kavro::testing::vendor_dir() / "ffmpeg/ffmpeg",
                             .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc=size=320x240:rate=10", "-frames:v", "10", "-c:v",
                                      "libopenh264", "-f", "h264", "-y", output.string()}};
    auto ran =
        process::run_blocking(std::move(command), {.timeout = kavro::testing::kGenerousLimit});
    EXPECT_TRUE(ran && ran->status.success()) << "the packaged FFmpeg could not make the fixture";
    // The bytes are read into memory here because the temporary folder is removed when the lambda
    // returns.
    return kavro::testing::read_file(output);
  }();
  return fixture;
}

} // namespace kavro::mirror::testing
