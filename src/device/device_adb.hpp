#pragma once

// The adb frame of the device commands: the packaged adb with a time limit per run, the local
// device it runs on, a run whose failure names its step, and a word quoted for the phone's shell.

#include "adb/runner.hpp"
#include "core/result.hpp"
#include "device/local_devices.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace kavro::device {

// Each run of a device command.
inline constexpr std::chrono::seconds kDeviceAdbTimeout{20};
// Each run of the APK install and the media push, which move whole files.
inline constexpr std::chrono::seconds kTransferAdbTimeout{600};

// The limits the commands run with; tests shorten them.
struct DeviceAdbLimits {
  std::chrono::nanoseconds device_run = kDeviceAdbTimeout;
  std::chrono::nanoseconds transfer_run = kTransferAdbTimeout;
};

// The packaged adb of `adb` with `timeout` per run, its commands going through `adb`: the
// endpoint's error text, or "adb binary missing: " and the path when the file is gone.
Result<adb::AdbClient> adb_client_with(adb::PrivateAdb& adb, std::chrono::nanoseconds timeout);
Result<adb::AdbClient> device_adb_client(adb::PrivateAdb& adb, const DeviceAdbLimits& limits = {});

// The frame every device command starts with: the guard's serial for the device id, then the
// adb handle over the devices' private adb; the first failure's text unchanged.
struct LocalDevice {
  std::string serial;
  adb::AdbClient client;
};
Result<LocalDevice> open_local_device(const LocalDevices& devices, std::string_view device_id,
                                      const DeviceAdbLimits& limits);

// Runs `args` on the device; a failure is "PREFIX: " and the adb error's text, or the adb error's
// text alone when `prefix` is empty.
boost::asio::awaitable<Result<std::string>>
run_on_device(const LocalDevice& device, std::vector<std::string> args, std::string_view prefix);

// One word for the phone's shell: single-quoted, each ' written as '\''.
std::string shell_quoted(std::string_view word);

// "PREFIX: " and the adb error's text.
Error adb_failure(std::string_view prefix, const adb::AdbError& error);

} // namespace kavro::device
