#pragma once

// What the device bridge's tests share: an endpoint in a temporary folder whose adb is either a
// scripted stand-in (it records how it was run and behaves as its first word after the global
// options says) or the real adb, a port probe that holds its callers, and a way to run coroutines
// to their end.

#include "adb/broker.hpp"
#include "adb/detail/private_adb_access.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/private_adb.hpp"
#include "core/async/time.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/thread_gate.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kavro::adb::testing {

using namespace std::chrono_literals;
using kavro::async::testing::block_on;
using kavro::testing::read_file;
using kavro::testing::TempFolder;
using kavro::testing::write_file;

inline constexpr const char* kRealAdb = "/usr/bin/adb";

// The stand-in adb. Every run writes its arguments (one a line) to adb.argv, its environment to
// adb.env and its process id to adb.pid beside itself. While adb.stall exists it only sleeps;
// otherwise, after "-H host -P port" and an optional "-s serial", the first word chooses what it
// does.
inline constexpr std::string_view kScriptedAdb = R"(#!/bin/sh
me="$0"
printf '%s\n' "$@" > "$me.argv"
env > "$me.env"
echo $$ > "$me.pid"
if [ -e "$me.stall" ]; then exec sleep 600; fi
shift 4
if [ "$1" = "-s" ]; then shift 2; fi
case "$1" in
  show) cat "$me.argv" ;;
  sleep) exec sleep "$2" ;;
  fail) printf '%s' "$3" >&2; exit "$2" ;;
  bytes) printf ' ok\377\376tail \n\n' ;;
  noisy) echo out; echo 'warning: noise' >&2 ;;
  mark) echo "start $2" >> "$me.marks"; sleep "$3"; echo "end $2" >> "$me.marks" ;;
  devices) printf 'List of devices attached\nemulator-5554\tdevice product:p model:m\n' ;;
  push) cat "$2" > "$me.pushed" ;;
  server) exec sleep 30 ;;
  *) echo "unknown: $*" >&2; exit 9 ;;
esac
)";

// Waits until `count` acquisitions are queued behind the phone's own permit: how a test knows a
// command is waiting for a busy phone. False after half the hang limit (block_on ends the test
// program at the whole of it).
inline boost::asio::awaitable<bool> until_waiting(AdbCommandBroker& broker, std::string_view serial,
                                                  std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + async::testing::kHang / 2;
  while (co_await broker.waiting_for(serial) != count) {
    if (std::chrono::steady_clock::now() > give_up)
      co_return false;
    co_await async::sleep(1ms);
  }
  co_return true;
}

// True once no process has the id any more (it ended and was reaped).
inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// An endpoint folder in a fresh temporary folder, with `adb` below it.
class EndpointFolder {
public:
  // `real`: a link to the installed adb; otherwise the scripted stand-in.
  explicit EndpointFolder(bool real = false) {
    adb_ = temp_ / "vendor/platform-tools/adb";
    std::filesystem::create_directories(adb_.parent_path());
    if (real) {
      std::filesystem::create_symlink(kRealAdb, adb_);
    } else {
      write_file(adb_, kScriptedAdb);
      std::filesystem::permissions(adb_, std::filesystem::perms::owner_all);
    }
    auto initialized = initialize_packaged_adb_endpoint(temp_ / "adb", adb_, slot_);
    EXPECT_TRUE(initialized) << initialized.error().message;
  }

  const PackagedAdbEndpoint& endpoint() const { return *slot_.get(); }
  Result<const PackagedAdbEndpoint*> endpoint_result() const { return slot_.get(); }
  const std::filesystem::path& adb() const { return adb_; }
  const TempFolder& temp() const { return temp_; }

  // What the stand-in recorded of its last run.
  std::vector<std::string> last_argv() const { return lines(read_file(adb_.string() + ".argv")); }
  std::vector<std::string> last_environment() const {
    return lines(read_file(adb_.string() + ".env"));
  }
  // Every later run hangs.
  void stall() const { write_file(adb_.string() + ".stall", ""); }
  std::string marks() const { return read_file(adb_.string() + ".marks"); }
  // Whether the stand-in's last process has ended. On a busy machine it can be killed before its
  // shell wrote its pid; it then never got to start anything that could outlive it.
  bool last_process_gone() const {
    const std::string pid = read_file(adb_.string() + ".pid");
    return pid.empty() || process_gone(static_cast<pid_t>(std::stol(pid)));
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

private:
  TempFolder temp_;
  std::filesystem::path adb_;
  PackagedAdbEndpointSlot slot_;
};

// A probe of the system server's port, which this user's listener answers, that holds whoever
// calls it until it is let go: how a test shows that a thread serving others never probes.
class HeldProbe {
public:
  PortProbe probe() {
    return PortProbe{.listener_owners = [](std::uint16_t) -> std::optional<std::vector<uid_t>> {
                       return std::vector<uid_t>{::geteuid()};
                     },
                     .accepts =
                         [this](std::uint16_t, std::chrono::milliseconds) {
                           gate_.pass();
                           return true;
                         }};
  }
  bool entered() { return gate_.arrived() > 0; }
  // The probes asked so far, held or let through.
  int probes() { return gate_.arrived(); }
  void release() { gate_.open(); }

private:
  kavro::testing::ThreadGate gate_;
};

// A probe of this user's real listeners that notes the name of each thread that probes: how a
// test shows that no probe runs on a thread that serves other work. Copies share the names.
class ProbingThreads {
public:
  PortProbe probe() const {
    PortProbe probe;
    probe.accepts = [seen = seen_](std::uint16_t port, std::chrono::milliseconds limit) {
      {
        std::lock_guard lock(seen->mutex);
        seen->names.push_back(async::testing::this_thread_name());
      }
      return loopback_port_accepts(port, limit);
    };
    return probe;
  }
  // The names of the threads that probed, in order.
  std::vector<std::string> names() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->names;
  }

private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// From now on `adb` probes ports as `probe` says; set it while nothing of `adb` runs.
inline void probe_ports_with(PrivateAdb& adb, PortProbe probe) {
  detail::PrivateAdbAccess::probe_ports_with(adb, std::move(probe));
}

// A private adb of its own, with a silent notice, whose ports are probed as `probe` says.
class ProbedPrivateAdb : public PrivateAdb {
public:
  explicit ProbedPrivateAdb(PortProbe probe, std::size_t max_commands = 4)
      : PrivateAdb(max_commands, [](std::string_view) -> Status { return {}; }) {
    probe_ports_with(*this, std::move(probe));
  }
};

// The value of NAME in "NAME=value" lines; none when absent.
inline std::optional<std::string> variable(const std::vector<std::string>& environment,
                                           std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : environment) {
    if (entry.starts_with(prefix))
      return entry.substr(prefix.size());
  }
  return std::nullopt;
}

// The environment table every adb child gets, as NAME and value for an endpoint and port.
inline std::vector<std::pair<std::string, std::string>>
expected_adb_environment(const PackagedAdbEndpoint& endpoint, std::uint16_t port) {
  const std::string profile = (endpoint.root / "profile").string();
  const std::string user = (endpoint.root / "profile/.android").string();
  const std::string temp = (endpoint.root / "temp").string();
  const std::string p = std::to_string(port);
  return {{"ADB", endpoint.adb_path.string()},
          {"ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + p},
          {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"},
          {"ANDROID_ADB_SERVER_PORT", p},
          {"ADB_MDNS_AUTO_CONNECT", "0"},
          {"ADB_MDNS", "0"},
          {"ADB_EMU", "0"},
          {"ADB_REJECT_KILL_SERVER", "1"},
          {"HOME", profile},
          {"USERPROFILE", profile},
          {"ANDROID_SDK_HOME", profile},
          {"ANDROID_USER_HOME", user},
          {"ADB_VENDOR_KEYS", user},
          {"ANDROID_ADB_LOG_PATH", (endpoint.root / "logs/adb.log").string()},
          {"TEMP", temp},
          {"TMP", temp},
          {"TMPDIR", temp}};
}

// Variables of this process that must never reach an adb child.
inline constexpr std::array<const char*, 3> kWithheldVariables = {
    "ANDROID_SERIAL", "ZELT_SERVER_WS", "ZELT_HOST_CREDENTIAL"};

// Puts the withheld variables (and a harmless one that must pass) into this process's
// environment for the test's duration.
class LeakyParentEnvironment {
public:
  LeakyParentEnvironment() {
    for (const char* name : kWithheldVariables)
      ::setenv(name, "leaked", 1);
    ::setenv("KAVRO_TEST_INHERITED", "kept", 1);
  }
  ~LeakyParentEnvironment() {
    for (const char* name : kWithheldVariables)
      ::unsetenv(name);
    ::unsetenv("KAVRO_TEST_INHERITED");
  }
};

inline void expect_adb_environment(const std::vector<std::string>& environment,
                                   const PackagedAdbEndpoint& endpoint, std::uint16_t port) {
  for (const auto& [name, value] : expected_adb_environment(endpoint, port)) {
    EXPECT_EQ(variable(environment, name), value) << name;
  }
  for (const char* name : kWithheldVariables)
    EXPECT_FALSE(variable(environment, name)) << name;
  EXPECT_EQ(variable(environment, "KAVRO_TEST_INHERITED"), "kept");
}

} // namespace kavro::adb::testing
