/*
 * Turns adb output into the fields of a UsbDeviceInfo. probe_usb_device starts from the listed
 * fields, stops there unless the state is online, then awaits one shell command after another.
 * Each command passes through adb_shell_text, and property reads add a trim on top in adb_getprop.
 * A failed command or unreadable output leaves its field empty and does not end the probe.
 */
#include "device/phone_probes.hpp"

#include "core/text/ascii.hpp"
#include "core/text/output_text.hpp"
#include "core/text/utf8.hpp"
#include "device/wm_size.hpp"

#include <limits>

namespace kavro::device {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kOrientationMarker = "SurfaceOrientation";

} // namespace

// Lower-cased because probe_usb_device compares the result with kOnlineState, which is lower case.
std::string device_state_text(adb::AdbDeviceState state) {
  return ascii_lowered(adb::adb_device_state_name(state));
}

UsbDeviceInfo listed_device_info(const adb::AdbDeviceEntry& entry,
                                 std::optional<std::string> transport_id) {
  UsbDeviceInfo info;
  info.serial = entry.serial;
  info.state = device_state_text(entry.state);
  info.transport_id = std::move(transport_id);
  info.usb_path = entry.usb_path;
  return info;
}

std::optional<std::uint32_t> parse_wm_density(std::string_view output) {
  const auto words = text::output_tokens(output);
  // With no words there is no last word to take, and back() on an empty list is undefined.
  if (words.empty())
    return std::nullopt;
  return parse_decimal_u32(words.back());
}

std::optional<std::uint8_t> parse_surface_orientation(std::string_view output) {
  for (const auto line : text::output_lines(output)) {
    if (line.find(kOrientationMarker) == std::string_view::npos)
      continue;
    // The first marker line decides: without a colon the answer is none, and later lines are not
    // tried.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    // "SurfaceOrientation: 1" leaves " 1", which trims to 1. With no second colon, find gives npos
    // and substr keeps the rest of the line.
    value = value.substr(0, value.find(':'));
    const auto number = parse_decimal_u32(text::trim(value));
    // Checked before the cast, which would otherwise turn 256 into 0.
    if (!number || *number > std::numeric_limits<std::uint8_t>::max())
      return std::nullopt;
    return static_cast<std::uint8_t>(*number);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>>
adb_shell_text(adb::AdbClient client, std::string serial, std::vector<std::string> words) {
  words.insert(words.begin(), "shell");
  auto output =
      co_await adb::run_adb_for_serial(std::move(client), std::move(serial), std::move(words));
  if (!output)
    co_return std::nullopt;
  co_return std::move(*output);
}

asio::awaitable<std::optional<std::string>> adb_getprop(adb::AdbClient client, std::string serial,
                                                        std::string name) {
  auto output =
      co_await adb_shell_text(std::move(client), std::move(serial), {"getprop", std::move(name)});
  if (!output)
    co_return std::nullopt;
  const auto value = text::trim(*output);
  if (value.empty())
    co_return std::nullopt;
  // The trimmed value is a view into output, so it is copied before output goes away with the
  // coroutine.
  co_return std::string(value);
}

asio::awaitable<UsbDeviceInfo> probe_usb_device(adb::AdbClient client, adb::AdbDeviceEntry entry,
                                                std::optional<std::string> transport_id) {
  UsbDeviceInfo info = listed_device_info(entry, std::move(transport_id));
  if (info.state != kOnlineState)
    co_return info;
  // A reference into info, so info.serial must stay unchanged while the probes below copy it into
  // their calls.
  const std::string& serial = info.serial;
  info.manufacturer = co_await adb_getprop(client, serial, "ro.product.manufacturer");
  info.model = co_await adb_getprop(client, serial, "ro.product.model");
  info.android_version = co_await adb_getprop(client, serial, "ro.build.version.release");
  if (const auto size = co_await adb_shell_text(client, serial, {"wm", "size"})) {
    // Width and height come from one parsed size, so both are set or neither is.
    if (const auto parsed = parse_wm_size(*size)) {
      info.width = parsed->width;
      info.height = parsed->height;
    }
  }
  if (const auto density = co_await adb_shell_text(client, serial, {"wm", "density"}))
    info.dpi = parse_wm_density(*density);
  if (const auto input = co_await adb_shell_text(client, serial, {"dumpsys", "input"}))
    info.orientation = parse_surface_orientation(*input);
  co_return info;
}

} // namespace kavro::device
