/*
 * Turns a PC status into JSON and reads adb's device listing into a map from serial to transport
 * id. Two small rules sit beside them: which phones count as online, and how many claims may run
 * at once for a given count.
 */
#include "local/detail/pc_status.hpp"

#include "core/json/writer.hpp"
#include "core/text/output_text.hpp"
#include "device/phone_probes.hpp"

#include <algorithm>

namespace kavro::local {
namespace {

constexpr std::string_view kTransportIdPrefix = "transport_id:";

} // namespace

std::string local_host_status_to_json(const LocalHostStatus& status) {
  // The record writer puts an absent value as null; here an absent error leaves its key out.
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("configured");
  writer.boolean(status.configured);
  writer.key("devices");
  json::Codec<std::vector<device::UsbDeviceInfo>>::write(writer, status.devices);
  if (status.scan_error) {
    writer.key("scan_error");
    writer.string(*status.scan_error);
  }
  writer.end_object();
  return out;
}

std::map<std::string, std::string> parse_transport_ids(std::string_view devices_output) {
  std::map<std::string, std::string> ids;
  for (const auto line : text::output_lines(devices_output)) {
    const auto words = text::output_tokens(line);
    if (words.empty() || words.front() == "List" || words.front().starts_with('*'))
      continue;
    // The search starts after the serial, which the empty check above makes valid. For "ABC device
    // transport_id:7" it stops at the third word and ABC maps to "7"; a line without such a word
    // adds no entry.
    const auto token = std::find_if(words.begin() + 1, words.end(), [](std::string_view word) {
      return word.starts_with(kTransportIdPrefix);
    });
    if (token == words.end())
      continue;
    ids.insert_or_assign(std::string(words.front()),
                         std::string(token->substr(kTransportIdPrefix.size())));
  }
  return ids;
}

void retain_online_devices(std::vector<device::UsbDeviceInfo>& phones) {
  std::erase_if(phones, [](const device::UsbDeviceInfo& phone) {
    return phone.state != device::kOnlineState;
  });
}

// Both bounds are inclusive: 20 phones give 12, 21 give 20, 64 still give 20 and 65 give 32.
std::size_t claim_concurrency(std::size_t online) {
  if (online <= 20)
    return 12;
  if (online <= 64)
    return 20;
  return 32;
}

} // namespace kavro::local
