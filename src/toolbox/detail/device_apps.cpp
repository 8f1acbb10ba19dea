/*
 * Lists, stops, uninstalls and launches apps on a local phone through adb. Operations on a named
 * app check the package name before they open the device, run one command, and then judge its
 * result. Where a finished command does not prove the effect, as with uninstall and launch, the
 * printed text decides.
 */
#include "toolbox/detail/device_apps.hpp"

#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"
#include "device/device_guard.hpp"

#include <algorithm>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxPackageBytes = 255;
constexpr std::string_view kPackagePrefix = "package:";

// The explicit ranges keep the test independent of the locale. Spaces, quotes and '-' are outside
// them, so a name cannot split into words or pass for an option.
bool is_package_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

} // namespace

// For example, "com.example.app" passes, while "example", "com..app" and "com.my-app" fail.
bool is_valid_package_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxPackageBytes &&
         name.find('.') != std::string_view::npos && name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), is_package_byte);
}

// Lines without the prefix, such as warnings, and names that fail the check are dropped silently,
// so output without a usable line gives an empty list and not an error.
std::vector<std::string> parse_package_list(std::string_view output) {
  std::vector<std::string> names;
  for (const auto line : text::output_lines(output)) {
    const auto trimmed = text::trim(line);
    if (!trimmed.starts_with(kPackagePrefix))
      continue;
    const auto name = trimmed.substr(kPackagePrefix.size());
    if (is_valid_package_name(name))
      names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<void> read_launch_output(std::string_view output) {
  // The refusals are looked for first, so they win if the output also holds the success text.
  if (output.find("No activities found") != std::string_view::npos ||
      output.find("Events injected: 0") != std::string_view::npos) {
    return fail(kCannotLaunch);
  }
  if (output.find("Events injected: 1") != std::string_view::npos)
    return {};
  // With neither verdict present, the last output line goes into the error as a hint, or a fixed
  // text if there are no lines.
  const auto lines = text::output_lines(output);
  const std::string_view last = lines.empty() ? kNoReply : lines.back();
  return fail(std::string(kLaunchUnconfirmed) + std::string(last));
}

asio::awaitable<Result<std::vector<std::string>>>
list_local_device_apps(device::LocalDevices devices, std::string device_id,
                       device::DeviceAdbLimits limits) {
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  // The -3 option limits the listing to third-party packages, which leaves out the system's own.
  std::vector<std::string> args{"shell", "pm", "list", "packages", "-3"};
  auto output = co_await device::run_on_device(*device, std::move(args), kListAppsFailed);
  if (!output)
    co_return fail(std::move(output.error()));
  co_return parse_package_list(*output);
}

asio::awaitable<Result<std::string>>
manage_local_device_app(device::LocalDevices devices, std::string device_id, std::string package,
                        std::string action, device::DeviceAdbLimits limits) {
  if (!is_valid_package_name(package))
    co_return fail(kInvalidPackage);
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  // The action is compared only after the device is open, so with an unavailable device even an
  // unknown action reports the device error.
  if (action == "force_stop") {
    std::vector<std::string> args{"shell", "am", "force-stop", package};
    auto done = co_await device::run_on_device(*device, std::move(args), kForceStopFailed);
    if (!done)
      co_return fail(std::move(done.error()));
    // The text claims only that the command was sent, since its output is not examined.
    co_return "已向当前设备发送停止应用命令：" + package;
  }
  if (action == "uninstall") {
    std::vector<std::string> args{"uninstall", package};
    auto done = co_await device::run_on_device(*device, std::move(args), kUninstallFailed);
    if (!done)
      co_return fail(std::move(done.error()));
    // A command that ran without error is not enough: adb has to print "Success", otherwise its
    // trimmed reply is attached to the error.
    if (done->find("Success") == std::string::npos)
      co_return fail(std::string(kUninstallNotDone) + std::string(text::trim(*done)));
    co_return "已从当前设备卸载：" + package;
  }
  co_return fail(kUnsupportedAppAction);
}

asio::awaitable<Result<std::string>> launch_local_device_app(device::LocalDevices devices,
                                                             std::string device_id,
                                                             std::string package,
                                                             device::DeviceAdbLimits limits) {
  if (!is_valid_package_name(package))
    co_return fail(kInvalidPackage);
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  // The trailing 1 asks monkey for a single event, the count that read_launch_output expects to
  // see confirmed.
  std::vector<std::string> args{
      "shell", "monkey", "-p", package, "-c", "android.intent.category.LAUNCHER", "1"};
  auto output = co_await device::run_on_device(*device, std::move(args), kLaunchFailed);
  if (!output)
    co_return fail(std::move(output.error()));
  if (auto launched = read_launch_output(*output); !launched)
    co_return fail(std::move(launched.error()));
  co_return "已在当前设备启动：" + package;
}

} // namespace kavro::toolbox
