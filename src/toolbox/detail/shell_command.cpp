/*
 * Runs a caller's shell command on one phone and finds what is in its foreground. The command path
 * checks the device, the arguments and the leading word in turn, and only then obtains an adb
 * client. The foreground query tries the window dump first and falls back to the activity dump,
 * picking a line from either with first_line_with.
 */
#include "toolbox/detail/shell_command.hpp"

#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"
#include "device/device_guard.hpp"
#include "device/phone_probes.hpp"

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxArguments = 32;
constexpr std::size_t kMaxArgumentBytes = 1024;
// The explicit length is needed because the literal starts with NUL; measured as a C string it
// would be empty.
constexpr std::string_view kLineBreaksAndNul{"\0\n\r", 3};

bool valid_arguments(const std::vector<std::string>& args) {
  // Refusing an empty list here is what makes the later `args.front()` valid.
  if (args.empty() || args.size() > kMaxArguments)
    return false;
  return std::all_of(args.begin(), args.end(), [](const std::string& arg) {
    return !arg.empty() && arg.size() <= kMaxArgumentBytes &&
           arg.find_first_of(kLineBreaksAndNul) == std::string::npos;
  });
}

} // namespace

// Line order decides, not marker order: a line with `second` wins over a later one with `first`.
std::optional<std::string> first_line_with(std::string_view output, std::string_view first,
                                           std::string_view second) {
  for (const auto line : text::output_lines(output)) {
    if (line.find(first) != std::string_view::npos || line.find(second) != std::string_view::npos)
      return std::string(text::trim(line));
  }
  return std::nullopt;
}

asio::awaitable<Result<std::string>> run_local_adb_command(device::LocalDevices devices,
                                                           std::string device_id,
                                                           std::vector<std::string> args,
                                                           device::DeviceAdbLimits limits) {
  // The guard and the client are separate steps here, unlike in the activity query, so that bad
  // arguments are reported after a refused device but before a missing adb client.
  auto serial = device::require_local_device(devices, device_id);
  if (!serial)
    co_return fail(std::move(serial.error()));
  if (!valid_arguments(args))
    co_return fail(kInvalidAdbArguments);
  if (args.front() != "shell")
    co_return fail(kShellOnly);
  auto client = device::device_adb_client(devices.adb(), limits);
  if (!client)
    co_return fail(std::move(client.error()));
  const device::LocalDevice device{std::move(*serial), std::move(*client)};
  auto output = co_await device::run_on_device(device, std::move(args), {});
  co_return output;
}

asio::awaitable<Result<std::string>> query_local_current_activity(device::LocalDevices devices,
                                                                  std::string device_id,
                                                                  device::DeviceAdbLimits limits) {
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  std::vector<std::string> windows{"dumpsys", "window", "windows"};
  const auto window_dump =
      co_await device::adb_shell_text(device->client, device->serial, std::move(windows));
  // A failed window dump is not an error: like a dump without a focus line, it leads on to the
  // activity dump.
  if (window_dump) {
    if (auto line = first_line_with(*window_dump, "mCurrentFocus", "mFocusedApp"))
      co_return std::move(*line);
  }
  std::vector<std::string> activities{"dumpsys", "activity", "activities"};
  const auto activity_dump =
      co_await device::adb_shell_text(device->client, device->serial, std::move(activities));
  // Two outcomes are kept apart: this one means the last dump could not be read, the final one
  // that it held no matching line.
  if (!activity_dump)
    co_return fail(kActivityQueryFailed);
  if (auto line = first_line_with(*activity_dump, "mResumedActivity", "topResumedActivity"))
    co_return std::move(*line);
  co_return fail(kActivityUnavailable);
}

} // namespace kavro::toolbox
