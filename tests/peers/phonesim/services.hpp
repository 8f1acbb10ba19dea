#pragma once

// The phone's services: what answers an OPEN. Each service module offers a starter that the
// dispatcher runs once the stream is accepted.

#include "tests/peers/phonesim/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::phonesim {

using ServiceStart = std::function<void(const std::shared_ptr<Stream>&, Transport&)>;

// Records the OPEN, applies the service faults, then accepts it (OKAY and the service starts)
// or refuses it (CLSE right away) as a phone does for a service it does not have.
asio::awaitable<void> open_service(Phone& phone, std::shared_ptr<Transport> transport,
                                   std::uint32_t remote_id, std::string service);

// The service modules; none when the phone refuses.
std::optional<ServiceStart> shell_service(Phone& phone, std::string_view service);
ServiceStart sync_service(Phone& phone);
std::optional<ServiceStart> exec_service(Phone& phone, std::string_view command);
std::optional<ServiceStart> abstract_service(Phone& phone, const std::string& name);

} // namespace kavro::phonesim
