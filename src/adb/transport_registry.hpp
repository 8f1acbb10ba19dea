#pragma once

// Which ADB server reaches each phone: the program's private server (5038) or a system server
// that already ran on 5037. USB discovery fills the registry; every command for a serial looks
// its server up here, and a serial nobody registered is refused rather than guessed.

#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::adb {

inline constexpr std::uint16_t kSystemServerPort = 5037;

inline constexpr std::string_view kInvalidDeviceTransport = "Invalid ADB device transport";
inline constexpr std::string_view kInvalidAdbSerial = "Invalid ADB serial";
inline constexpr std::string_view kNoDiscoveredTransport = "No discovered ADB transport for device";
inline constexpr std::string_view kTransportRegistryUnavailable =
    "ADB transport registry unavailable";

// Serial to server port; a later registration replaces an earlier one and nothing is removed.
class TransportRegistry {
public:
  [[nodiscard]] Status register_device_transport(std::string_view serial, std::uint16_t port);
  [[nodiscard]] Result<std::uint16_t> transport_port_for_serial(std::string_view serial);

private:
  PoisonableShared<std::unordered_map<std::string, std::uint16_t>> ports_;
};

// Nothing without a serial; otherwise the lookup's error, if any. The port is not returned.
Status check_device_transport(TransportRegistry& transports,
                              std::optional<std::string_view> serial);

// One row of a server's device list as USB discovery gives it.
struct TransportCandidate {
  std::string serial;
  bool ready = false; // the state word is "device"
};

// Chooses a server per serial from both servers' lists: the private server wins every tie, and a
// phone goes through the system server only when that one sees it ready and the private one
// does not.
std::map<std::string, std::uint16_t>
build_transport_map(std::span<const TransportCandidate> private_list,
                    std::span<const TransportCandidate> system_list);

} // namespace kavro::adb
