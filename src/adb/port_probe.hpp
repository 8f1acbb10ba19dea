#pragma once

// Whether an ADB server answers on a loopback port. Anything that accepts a connection there is
// not enough: another user's listener on 5037 or 5038 would be handed this program's commands and
// could pose as its phones, so a listener counts only when it belongs to this program's user.

#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kavro::adb {

inline constexpr std::chrono::milliseconds kPortProbeTimeout{150};

// The owners (uids) of the listening TCP sockets that take connections to 127.0.0.1:`port`: those
// bound to 127.0.0.1 or to a wildcard address, IPv4 or IPv6, as the kernel's socket tables of this
// network namespace list them. Empty when nothing listens there or the tables cannot be read.
std::vector<uid_t> loopback_listener_owners(std::uint16_t port);

// True when a TCP connection to 127.0.0.1:`port` is accepted within `limit`; it is closed at once.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

struct PortProbe {
  std::chrono::milliseconds connect_timeout = kPortProbeTimeout;
  // The user a listener must belong to: this process's effective user.
  uid_t own_user = ::geteuid();
  std::function<std::vector<uid_t>(std::uint16_t)> listener_owners = loopback_listener_owners;
  std::function<bool(std::uint16_t, std::chrono::milliseconds)> accepts = loopback_port_accepts;
};

// True when a TCP connection to 127.0.0.1:`port` is accepted within the probe's limit (it is
// closed at once; nothing is sent) and every listener there belongs to the probe's user.
[[nodiscard]] bool adb_port_answers(std::uint16_t port, const PortProbe& probe = {});

} // namespace kavro::adb
