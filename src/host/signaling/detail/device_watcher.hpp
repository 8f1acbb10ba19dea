#pragma once

// Keeps every phone adb reports online with a warm capture, and tears down what belongs to a
// phone that has gone (two missed scans and failed probes) or reconnected (a new transport id),
// so no viewer meets a stale capture or control session. Sizes the capture start gate by the
// number of phones it knows.

#include "adb/runner.hpp"
#include "core/async/time.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/relay_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kPrewarmUnavailable = "ADB prewarm unavailable: ";
inline constexpr std::string_view kPrewarmScanFailed = "ADB prewarm scan failed: ";
inline constexpr std::chrono::seconds kWatcherAdbTimeout{15};

// The gate's capacity for `phones` known phones: 12 up to 32, 16 up to 64, 20 up to 128, then 24.
std::uint32_t capture_capacity_for(std::size_t phones);
void update_limit_from_count(CaptureStartGate& gate, std::size_t phones);

// Serial to the text after "transport_id:" on its line of "adb devices -l" (a later line wins);
// lines without such a word are skipped.
std::map<std::string, std::string> parse_transport_ids(std::string_view devices_output);

struct DeviceWatcherOptions {
  std::chrono::nanoseconds scan_pause = std::chrono::milliseconds(750);
  std::chrono::nanoseconds failed_scan_pause = std::chrono::seconds(2);
  std::chrono::nanoseconds adb_timeout = kWatcherAdbTimeout;
  // Pause between the "get-state" probes of a phone missing twice.
  std::chrono::nanoseconds probe_pause = std::chrono::milliseconds(300);
  // Where the pauses between scans are slept; the runtime's context's time when none. A test
  // moves it apart from the time its captures wait on.
  const async::TimeSource* time = nullptr;
  // Whether the packaged ADB endpoint is set up, the context's answer when empty; the watcher
  // ends silently without it.
  std::function<bool()> endpoint_ready;
  // After each scan's reconciliation (tests follow the scans through it).
  std::function<void(std::size_t known_phones)> on_scan;
};

// Runs for the life of the process once its adb client exists.
boost::asio::awaitable<void> watch_adb_devices(HostRuntime runtime, std::filesystem::path adb_path,
                                               DeviceWatcherOptions options = {});

} // namespace kavro::host
