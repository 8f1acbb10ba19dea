#pragma once

// What a probe reads from one USB phone: the record of a listed phone, the readers of the shell
// output of its `wm density` and `dumpsys input`, one shell command's output and one system
// property, and the whole probe of an online phone. The status scan of this PC and the device
// toolbox share them.

#include "adb/device_list.hpp"
#include "adb/runner.hpp"
#include "device/usb_device_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::device {

inline constexpr std::string_view kOnlineState = "device";

// The state word as the records carry it: "device", "offline", ...
std::string device_state_text(adb::AdbDeviceState state);

// The list fields of a phone's record; the probed fields stay absent.
UsbDeviceInfo listed_device_info(const adb::AdbDeviceEntry& entry,
                                 std::optional<std::string> transport_id);

// `wm density`: the last white-space separated word of the whole output, as an unsigned 32-bit
// decimal ("Physical density: 440\nOverride density: 400" gives 400).
std::optional<std::uint32_t> parse_wm_density(std::string_view output);

// `dumpsys input`: the first line holding "SurfaceOrientation", the text between its first colon
// and the next one (or the line's end), trimmed, as an unsigned 8-bit decimal.
std::optional<std::uint8_t> parse_surface_orientation(std::string_view output);

// The output of `adb shell <words...>` for the phone, or none on any adb failure.
boost::asio::awaitable<std::optional<std::string>>
adb_shell_text(adb::AdbClient client, std::string serial, std::vector<std::string> words);

// `getprop NAME`, trimmed; none when empty or failed.
boost::asio::awaitable<std::optional<std::string>>
adb_getprop(adb::AdbClient client, std::string serial, std::string name);

// The listed fields, and for a phone in state "device" the six probes one after the other (each
// runs whatever the others gave). No adb command runs for a phone in another state.
boost::asio::awaitable<UsbDeviceInfo> probe_usb_device(adb::AdbClient client,
                                                       adb::AdbDeviceEntry entry,
                                                       std::optional<std::string> transport_id);

} // namespace kavro::device
