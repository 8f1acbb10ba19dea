/*
 * Cuts adb track-devices messages out of a byte buffer, turns each payload into a map of devices
 * by serial, and compares two such maps. A caller appends received bytes to the buffer and takes
 * messages until none is complete, then passes the old and new maps on to get the changes in
 * serial order. Each payload is treated as a full list, so a serial missing from the newer map
 * counts as disconnected.
 */
#include "local/detail/track_devices.hpp"

#include "adb/device_list.hpp"
#include "core/text/utf8.hpp"
#include "device/phone_probes.hpp"
#include "local/detail/pc_status.hpp"

#include <set>

namespace kavro::local {
namespace {

constexpr std::size_t kLengthDigits = 4;
constexpr std::string_view kBadLength = "track-devices length is not hexadecimal";
constexpr std::string_view kLengthTooLarge = "track-devices message is too large";

std::optional<std::size_t> hex_length(std::string_view digits) {
  std::size_t value = 0;
  for (const char c : digits) {
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    // For "001a" the value goes 0, 0, 1, then 1 * 16 + 10 = 26. Four digits reach at most 65535,
    // so it cannot overflow here.
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

} // namespace

Result<std::optional<std::string>> take_track_message(std::string& buffer) {
  // An empty optional means more bytes are needed, and the buffer is left as it was.
  if (buffer.size() < kLengthDigits)
    return std::optional<std::string>();
  const auto length = hex_length(std::string_view(buffer).substr(0, kLengthDigits));
  if (!length)
    return fail(kBadLength);
  if (*length > kTrackMessageLimit)
    return fail(kLengthTooLarge);
  // A length of 26 needs 30 bytes in the buffer. A length of 0000 is complete at once and yields a
  // message, not an empty optional.
  if (buffer.size() < kLengthDigits + *length)
    return std::optional<std::string>();
  std::string payload =
      text::decode_utf8_lossy(std::string_view(buffer).substr(kLengthDigits, *length));
  // Erases by the length on the wire, because lossy decoding can change the payload's size. Bytes
  // of the next message stay at the front.
  buffer.erase(0, kLengthDigits + *length);
  return std::optional<std::string>(std::move(payload));
}

TrackedDevices tracked_devices_from_message(std::string_view payload) {
  const auto ids = parse_transport_ids(payload);
  // The payload is put under a header line so that the parser sees the form of a normal device
  // listing.
  std::string listing = "List of devices attached\n";
  listing.append(payload);
  TrackedDevices devices;
  for (const auto& entry : adb::parse_adb_devices_output(listing)) {
    TrackedDevice device{device::device_state_text(entry.state), std::nullopt};
    if (const auto id = ids.find(entry.serial); id != ids.end())
      device.transport_id = id->second;
    devices.insert_or_assign(entry.serial, std::move(device));
  }
  return devices;
}

std::vector<TrackedChange> tracked_device_changes(const TrackedDevices& before,
                                                  const TrackedDevices& after) {
  // std::string compares as unsigned bytes, so the set's order is the byte order.
  std::set<std::string> serials;
  for (const auto& [serial, device] : before)
    serials.insert(serial);
  for (const auto& [serial, device] : after)
    serials.insert(serial);
  std::vector<TrackedChange> changes;
  for (const auto& serial : serials) {
    const auto old = before.find(serial);
    const auto now = after.find(serial);
    if (old != before.end() && now != after.end() && old->second == now->second)
      continue;
    // Starts as disconnected without a transport id, and is overwritten when the serial is still
    // present. With an empty earlier map, every current device is reported.
    TrackedChange change{serial, {std::string(kDisconnectedState), std::nullopt}};
    if (now != after.end())
      change.now = now->second;
    changes.push_back(std::move(change));
  }
  return changes;
}

} // namespace kavro::local
