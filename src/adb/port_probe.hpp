#pragma once

// Whether an ADB server answers on a loopback port. Anything that accepts a connection there is
// not enough: another user's listener on 5037 or 5038 would be handed this program's commands and
// could pose as its phones, so a listener counts only when it belongs to this program's user.
// Where the kernel's socket tables cannot be read (no /proc, or a sandbox that hides them) the
// owner cannot be known; a connection that is accepted counts then, and the diagnostics log says
// once that ownership went unchecked.

#include "core/result.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kavro::adb {

inline constexpr std::chrono::milliseconds kPortProbeTimeout{150};

// The owners (uids) of the listening TCP sockets that take connections to 127.0.0.1:`port`: those
// bound to 127.0.0.1 or to a wildcard address, IPv4 or IPv6, as the kernel's socket tables of this
// network namespace list them; empty when nothing listens there. None when the tables cannot be
// read (the IPv4 table is missing or unreadable, or the IPv6 one exists but cannot be read).
std::optional<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port);

// True when a TCP connection to 127.0.0.1:`port` is accepted within `limit`; it is closed at once.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

// Writes one line saying that listener ownership could not be checked, the first time it is told
// so and a write succeeds; later calls write nothing.
class UncheckedOwnershipNotice {
public:
  using Write = std::function<Status(std::string_view line)>;
  explicit UncheckedOwnershipNotice(Write write) : write_(std::move(write)) {}

  void tables_unreadable(std::uint16_t port);

private:
  Write write_;
  std::atomic<bool> written_{false};
};

// The line, followed by the port the first probe found so.
inline constexpr std::string_view kUncheckedOwnershipLine =
    "adb port probe: the kernel's socket tables cannot be read, so who listens on an ADB port is "
    "not checked and a port that accepts a connection counts as answering; first seen on port ";

struct PortProbe {
  std::chrono::milliseconds connect_timeout = kPortProbeTimeout;
  // The user a listener must belong to: this process's effective user.
  uid_t own_user = ::geteuid();
  std::function<std::optional<std::vector<uid_t>>(std::uint16_t)> listener_owners =
      loopback_listener_owners;
  std::function<bool(std::uint16_t, std::chrono::milliseconds)> accepts = loopback_port_accepts;
  // Told when the owners cannot be read; nobody without one. A private adb's probe tells its own.
  UncheckedOwnershipNotice* notice = nullptr;
};

// True when a TCP connection to 127.0.0.1:`port` is accepted within the probe's limit (it is
// closed at once; nothing is sent) and every listener there belongs to the probe's user; where
// the owners cannot be read, the accepted connection alone, and the probe's notice is told.
[[nodiscard]] bool adb_port_answers(std::uint16_t port, const PortProbe& probe = {});
// The same for a coroutine: the probe blocks its thread for up to its connect limit, so it runs
// on the blocking pool of the runtime that runs the caller.
boost::asio::awaitable<bool> async_adb_port_answers(std::uint16_t port, PortProbe probe);

} // namespace kavro::adb
