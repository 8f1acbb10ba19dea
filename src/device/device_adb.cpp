/*
 * Builds the adb client for device commands and runs commands through it. Opening a device finds
 * the serial first and builds the client second; a run then takes the pair. Failures come back as
 * plain errors, with the step's name in front when the caller gives one.
 */
#include "device/device_adb.hpp"

#include "adb/packaged_endpoint.hpp"
#include "core/text/utf8.hpp"
#include "device/device_guard.hpp"

namespace kavro::device {

namespace asio = boost::asio;

Result<adb::AdbClient> adb_client_with(adb::PrivateAdb& adb, std::chrono::nanoseconds timeout) {
  auto path = adb::packaged_adb_path(adb);
  if (!path)
    return fail(std::move(path.error()));
  auto client = adb::AdbClient::create(adb, std::move(*path), timeout);
  if (!client)
    return fail(client.error().to_error());
  return std::move(*client);
}

Result<adb::AdbClient> device_adb_client(adb::PrivateAdb& adb, const DeviceAdbLimits& limits) {
  return adb_client_with(adb, limits.device_run);
}

Result<LocalDevice> open_local_device(const LocalDevices& devices, std::string_view device_id,
                                      const DeviceAdbLimits& limits) {
  // An id the guard refuses returns here, before the packaged adb is even looked for.
  auto serial = require_local_device(devices, device_id);
  if (!serial)
    return fail(std::move(serial.error()));
  auto client = device_adb_client(devices.adb(), limits);
  if (!client)
    return fail(std::move(client.error()));
  return LocalDevice{std::move(*serial), std::move(*client)};
}

// The device and the prefix are held by reference across the wait, so both must outlive the
// awaited run.
asio::awaitable<Result<std::string>>
run_on_device(const LocalDevice& device, std::vector<std::string> args, std::string_view prefix) {
  auto output = co_await adb::run_adb_for_serial(device.client, device.serial, std::move(args));
  if (!output) {
    if (prefix.empty())
      co_return fail(output.error().to_error());
    co_return fail(adb_failure(prefix, output.error()));
  }
  co_return std::move(*output);
}

// An inner quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s',
// and an empty word becomes ''.
std::string shell_quoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

Error adb_failure(std::string_view prefix, const adb::AdbError& error) {
  return Error(std::string(prefix) + ": " + error.text());
}

} // namespace kavro::device
