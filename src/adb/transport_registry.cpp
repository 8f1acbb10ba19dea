/*
 * Keeps the port of each registered serial and works out, from two device lists, which port a
 * serial should have. Registration and lookup check the serial first and then take the write or
 * read side of the same guarded map. build_transport_map touches no shared state; it returns a
 * plain map.
 */
#include "adb/transport_registry.hpp"

#include "adb/detail/transport_serial.hpp"
#include "adb/packaged_endpoint.hpp"

#include <utility>

namespace kavro::adb {
namespace {

bool is_server_port(std::uint16_t port) {
  return port == kSystemServerPort || port == kPrivateServerPort;
}

} // namespace

Status TransportRegistry::register_device_transport(std::string_view serial, std::uint16_t port) {
  // Checked before the lock is taken, so a refused registration leaves the earlier entry for that
  // serial in place.
  if (!is_server_port(port) || !is_valid_transport_serial(serial)) {
    return fail(kInvalidDeviceTransport);
  }
  auto ports = ports_.write();
  if (!ports)
    return fail(kTransportRegistryUnavailable);
  (**ports).insert_or_assign(std::string(serial), port);
  return {};
}

Result<std::uint16_t> TransportRegistry::transport_port_for_serial(std::string_view serial) {
  if (!is_valid_transport_serial(serial))
    return fail(kInvalidAdbSerial);
  auto ports = ports_.read();
  if (!ports)
    return fail(kTransportRegistryUnavailable);
  // The map hashes std::string keys, so the view is copied into a string for the lookup.
  const auto found = (**ports).find(std::string(serial));
  if (found == (**ports).end())
    return fail(kNoDiscoveredTransport);
  return found->second;
}

Status check_device_transport(TransportRegistry& transports,
                              std::optional<std::string_view> serial) {
  if (!serial)
    return {};
  if (auto port = transports.transport_port_for_serial(*serial); !port)
    return fail(port.error());
  return {};
}

std::map<std::string, std::uint16_t>
build_transport_map(std::span<const TransportCandidate> private_list,
                    std::span<const TransportCandidate> system_list) {
  // Readiness is kept beside the port because the private rows below are weighed against it.
  struct Choice {
    std::uint16_t port;
    bool ready;
  };
  std::map<std::string, Choice> choices;
  for (const auto& row : system_list) {
    choices.insert_or_assign(row.serial, Choice{kSystemServerPort, row.ready});
  }
  // A private row replaces the entry unless it is not ready and the entry is. System ready and
  // private not ready stays on 5037; both not ready, or both ready, gives 5038.
  for (const auto& row : private_list) {
    auto found = choices.find(row.serial);
    if (found == choices.end()) {
      choices.emplace(row.serial, Choice{kPrivateServerPort, row.ready});
    } else if (row.ready || !found->second.ready) {
      found->second = Choice{kPrivateServerPort, row.ready};
    }
  }
  std::map<std::string, std::uint16_t> ports;
  for (auto& [serial, choice] : choices)
    ports.emplace(serial, choice.port);
  return ports;
}

} // namespace kavro::adb
