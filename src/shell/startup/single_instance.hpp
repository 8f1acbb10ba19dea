#pragma once

// One copy of the program per machine. The first copy holds a loopback TCP address; a second
// start connects to it, sends "SHOW\n" so that the first copy brings its window to the front,
// and ends. The listener sets SO_REUSEADDR: without it a restart shortly after a hand-over fails
// on the connection left in TIME_WAIT, and on Linux the option still refuses a second listener
// on an address that is being listened on.
//
// A copy that is closing still holds the address until its process has ended, but shows no
// window any more: a start must then wait for it and start in its place, never end with nothing
// on the screen. So the newcomer waits for the end of its connection: the running copy closes it
// once the window is on its way to the front, and resets it when it is closing. A newcomer told
// so connects again with no request, which a closing copy keeps open until its process ends and
// the system closes it, and then claims the address; a connection refused sends it back to claim
// the address at once. A closing copy keeps only so many such connections and resets the rest,
// whose newcomers try again a moment later. A copy that hangs in its end would hold every start
// for ever: past a generous wait the newcomer ends with a message that says so.

#include "core/fs/unique_fd.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <variant>

namespace kavro::shell {

inline constexpr std::string_view kShowRequest = "SHOW\n";
inline constexpr std::string_view kInvalidInstanceAddress = "单实例地址无效";
inline constexpr std::string_view kInstanceListenerFailed = "无法启动单实例监听: ";

// The bound, listening, non-blocking socket of the instance address.
class InstanceListener {
public:
  explicit InstanceListener(fs::UniqueFd socket) : socket_(std::move(socket)) {}

  [[nodiscard]] int fd() const { return socket_.get(); }
  // The port it is bound to.
  [[nodiscard]] std::uint16_t port() const;

private:
  fs::UniqueFd socket_;
};

inline constexpr std::string_view kEarlierCopyClosing = "之前打开的 Kavro 仍在关闭，请稍后再启动。";
inline constexpr std::string_view kEarlierCopyClosingTitle = "Kavro 正在关闭";

// Another copy holds the address and took "SHOW\n", or it did not answer within the limits.
// Either way this process ends quietly.
struct HandedOver {};
// The message is already written to the error stream; this process ends.
struct InstanceClaimFailed {};
// The copy holding the address said it is closing and had not ended when the wait for it ran
// out: kEarlierCopyClosing is already written to the error stream, the caller shows it in a
// message box as well, and this process ends.
struct EarlierCopyStillClosing {};

using InstanceClaim =
    std::variant<InstanceListener, HandedOver, InstanceClaimFailed, EarlierCopyStillClosing>;

// How long a start waits for the end of a copy that said it is closing: well past the longest a
// sound end takes (the command running at exit, the runtimes' bound, the web engine's teardown),
// so that only a copy that hangs in its end (a teardown that never returns, a process stuck in
// the kernel) runs past it.
inline constexpr std::chrono::milliseconds kEarlierCopyClosingWait{60000};

struct InstanceClaimOptions {
  std::chrono::milliseconds connect_timeout{1000};
  // Standard error when null.
  std::ostream* errors = nullptr;
  // How long the newcomer waits for the copy holding the address to answer its request: a running
  // copy takes it, a closing one resets it.
  std::chrono::milliseconds answer_timeout{20000};
  // How long it then waits for the end of a copy that said it is closing, from when it said so.
  std::chrono::milliseconds closing_wait = kEarlierCopyClosingWait;
};

// Claims `address` ("127.0.0.1:45841"): binds and listens, or hands over to the copy holding it;
// when that copy is closing, waits up to `closing_wait` for it to end and claims the address
// after it.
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
  // Connections a closing copy keeps open for the starts that wait for its end; one past them is
  // reset, and its start tries again a moment later. Any local process can connect, and each
  // kept connection holds a descriptor until the process ends.
  std::size_t kept_while_closing = 32;
};

// What the running copy did with a show request.
enum class ShowAnswer {
  // The window is on its way to the front.
  shown,
  // The program is closing: it shows no window any more, and ends soon.
  closing,
};

// The listener's loop: for each connection, reads once (at most 16 bytes) and asks `on_show` for
// a show request; requests are handled one at a time in arrival order. Ends, closing the
// listener, when an accept says the listener itself is broken; after a shortage of descriptors
// or memory it pauses and tries again, since giving the address up would let a second copy run
// beside this one. Once `on_show` answers closing, the loop resets that connection and hands the
// listener back, still bound, for answer_while_closing.
[[nodiscard]] std::optional<InstanceListener>
single_instance_listener(InstanceListener listener, const std::function<ShowAnswer()>& on_show,
                         InstanceListenerOptions options = {});

// The listener of a program that is closing, for the rest of its process (a shortage of
// descriptors or memory only pauses it): resets every show request, which tells its newcomer
// that the program is closing, and keeps up to `kept_while_closing` other connections (newcomers
// waiting for the end) open, for the system to close when the process ends; those past them are
// reset. Should the listener itself break, it closes the listener, then those connections.
void answer_while_closing(InstanceListener listener, InstanceListenerOptions options = {});

// Runs the loop on a detached thread of its own, and answer_while_closing after it, so that a
// closing program answers starts until its process ends; the error when the thread cannot be
// started.
[[nodiscard]] Status spawn_single_instance_listener(InstanceListener listener,
                                                    std::function<ShowAnswer()> on_show,
                                                    InstanceListenerOptions options = {});

} // namespace kavro::shell
