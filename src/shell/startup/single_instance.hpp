#pragma once

// One copy of the program per machine. The first copy holds a loopback TCP address; a second
// start connects to it, sends "SHOW\n" so that the first copy brings its window to the front,
// and ends. The listener sets SO_REUSEADDR: without it a restart shortly after a hand-over fails
// on the connection left in TIME_WAIT, and on Linux the option still refuses a second listener
// on an address that is being listened on.

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <variant>

namespace kavro::shell {

inline constexpr std::string_view kShowRequest = "SHOW\n";
inline constexpr std::string_view kInvalidInstanceAddress = "单实例地址无效";
inline constexpr std::string_view kInstanceListenerFailed = "无法启动单实例监听: ";

// The bound, listening, non-blocking socket of the instance address.
class InstanceListener {
public:
  explicit InstanceListener(process::UniqueFd socket) : socket_(std::move(socket)) {}

  [[nodiscard]] int fd() const { return socket_.get(); }
  // The port it is bound to.
  [[nodiscard]] std::uint16_t port() const;

private:
  process::UniqueFd socket_;
};

// Another copy holds the address; it was sent "SHOW\n", or it did not answer within the connect
// limit. Either way this process ends quietly.
struct HandedOver {};
// The message is already written to the error stream; this process ends.
struct InstanceClaimFailed {};

using InstanceClaim = std::variant<InstanceListener, HandedOver, InstanceClaimFailed>;

struct InstanceClaimOptions {
  std::chrono::milliseconds connect_timeout{1000};
  // Standard error when null.
  std::ostream* errors = nullptr;
};

// Claims `address` ("127.0.0.1:45841"): binds and listens, or hands over to the copy holding it.
InstanceClaim acquire_single_instance(std::string_view address, InstanceClaimOptions options = {});

// Whether the bytes a connection sent are a request to show the window: their first four bytes
// are "SHOW" (whatever follows).
bool is_show_request(std::string_view received);

struct InstanceListenerOptions {
  // How long the listener waits for a connection before looking again.
  std::chrono::milliseconds poll_interval{100};
  // How long an accepted connection may take to send its request; a silent one is dropped, so
  // it cannot hold up the hand-over of a later start.
  std::chrono::milliseconds read_timeout{1000};
};

// The listener's loop: for each connection, reads once (at most 16 bytes) and calls `on_show`
// for a show request; requests are handled one at a time in arrival order. Ends, closing the
// listener, when an accept fails with anything but "would block".
void single_instance_listener(InstanceListener listener, const std::function<void()>& on_show,
                              InstanceListenerOptions options = {});

// Runs the loop on a detached thread of its own; the error when the thread cannot be started.
[[nodiscard]] Status spawn_single_instance_listener(InstanceListener listener,
                                                    std::function<void()> on_show,
                                                    InstanceListenerOptions options = {});

} // namespace kavro::shell
