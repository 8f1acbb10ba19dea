#pragma once

// The tasks the setup hook starts on the runtime once the window exists: bringing the device side
// up, and the two self-tests that command-line switches select. Each leaves its file in the
// runtime root's `logs` folder, written in place.

#include "core/async/time.hpp"
#include "core/result.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/runtime_root.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::shell {

// Whole arguments, compared exactly and case-sensitively.
inline constexpr std::string_view kHostZeroAcceptanceSwitch = "--host-zero-acceptance";
inline constexpr std::string_view kIsolationSmokeTestSwitch = "--isolation-smoke-test";

inline constexpr std::string_view kDeviceRuntimeErrorFile = "logs/device-runtime-error.txt";
inline constexpr std::string_view kHostAcceptanceFile = "logs/host-acceptance.json";
inline constexpr std::string_view kStartupSmokeFile = "logs/startup-smoke.json";
inline constexpr std::string_view kStartupSmokeReport =
    R"({"startup":true,"usb_started":false,"autostart_written":false})";

inline constexpr std::chrono::milliseconds kHostAcceptanceDelay{4000};
inline constexpr std::chrono::milliseconds kIsolationSmokeDelay{12000};

struct SelfTestSwitches {
  bool host_zero_acceptance = false;
  bool isolation_smoke_test = false;
};

// Which self-tests the command line asks for (arguments after the program's name).
SelfTestSwitches read_self_test_switches(std::span<const std::string> arguments);

// One step of bringing the device side up; its error text is what the error file records.
using DeviceRuntimeStep = std::function<boost::asio::awaitable<Status>(AppHandle&)>;

// Runs the steps in order; the first failure ends the run and its text becomes the whole of
// `logs/device-runtime-error.txt` (a failure to write it is ignored). Nothing is written when
// every step succeeds, so an older error file stays.
boost::asio::awaitable<void> start_device_runtime(AppHandle& app,
                                                  std::vector<DeviceRuntimeStep> steps,
                                                  const RuntimeRootSlot& root_slot);

// The end-to-end host acceptance run: success, or its failure text.
using HostAcceptance = std::function<boost::asio::awaitable<Status>(AppHandle&)>;

struct SelfTestOptions {
  std::chrono::milliseconds delay{0};
  const RuntimeRootSlot* root_slot = &runtime_root_slot();
  std::int64_t pid = 0;
  // Where the delay is waited; a test hands in time it moves itself.
  const async::TimeSource* time = &async::steady_time();
};

// The one line of `logs/host-acceptance.json`: deviceDiscovery, error, passed, pid.
std::string host_acceptance_report(std::int64_t pid, const Status& outcome);

// Waits the delay, runs the acceptance, writes its report and asks the application to exit with
// code 0 whatever the outcome.
boost::asio::awaitable<void> run_host_zero_acceptance(AppHandle& app, HostAcceptance acceptance,
                                                      SelfTestOptions options);

// Waits the delay, writes the fixed smoke report and asks the application to exit with code 0.
boost::asio::awaitable<void> run_isolation_smoke_test(AppHandle& app, SelfTestOptions options);

} // namespace kavro::shell
