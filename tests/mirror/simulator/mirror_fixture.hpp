#pragma once

// The engine against the real adb server (the program's private server on 5038, started from the
// test program's private adb and its packaged endpoint) and a simulated phone running the emulated
// scrcpy server. Every case runs in a network namespace of its own (ctest), so port 5038 is free
// for it.

#include "adb/private_adb.hpp"
#include "core/json/value.hpp"
#include "mirror/control_session.hpp"
#include "mirror/detail/temporary_clipboard.hpp"
#include "mirror/placement.hpp"
#include "tests/core/async/support.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/support/recorded_events.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::mirror::testing {

using namespace std::chrono_literals;
namespace scrcpy = phonesim::scrcpy;
using kavro::testing::RecordedEvents;

inline constexpr const char* kJar = "/data/local/tmp/zelt-scrcpy-server.jar";

// Short limits, for the cases that check a start or an exchange failing at its limit.
ControlSessionLimits quick_session_limits();
TemporaryClipboardLimits quick_clipboard_limits();
// Limits far above what a start or an exchange takes on a busy machine, for those that must
// succeed (or fail for another reason than their limit).
ControlSessionLimits generous_session_limits();
TemporaryClipboardLimits generous_clipboard_limits();

class MirrorSimulator : public ::testing::Test {
public:
  void SetUp() override;
  void TearDown() override;
  // The phone a case runs against.
  virtual phonesim::DeviceConfig phone_config() const { return {}; }

  template <class T> T run(boost::asio::awaitable<T> work) {
    return async::testing::block_on(async::default_runtime(), std::move(work));
  }

  std::filesystem::path adb_path() const;
  // The packaged adb through the test program's private adb, the one the phone is registered on.
  adb::AdbTool adb() const { return adb_at(adb_path()); }
  adb::AdbTool adb_at(std::filesystem::path path) const;
  const std::filesystem::path& server_file() const { return server_file_; }

  // The phone's lines of "adb forward --list".
  std::vector<std::string> forwards();
  // Waits until no forward is left; false after a few seconds.
  bool forwards_become_empty();
  // The shell lines the phone ran that start with these words.
  std::size_t shell_lines_starting(const std::vector<std::string>& words) const;
  // The words of the last server launch line as the phone's shell read them, its CLASSPATH first.
  std::vector<std::string> launch_line_on_phone() const;
  // The paste key presses (input keyevent 279) the phone received.
  std::size_t paste_keys() const;
  // Pushes of the server file the phone received.
  std::size_t server_pushes() const;

  std::unique_ptr<phonesim::Device> phone;
  std::shared_ptr<scrcpy::ScrcpyServer> server;
  std::string serial;
  // Where the case's placements of the server file take their turns: one registry for the case,
  // as the program has one.
  ScrcpyServerPushLocks push_locks;

private:
  std::filesystem::path server_file_;
};

// H.264 Annex B bytes made with the packaged FFmpeg (libopenh264).
std::string h264_fixture();

} // namespace kavro::mirror::testing
