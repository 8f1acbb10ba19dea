#include "shell/startup/single_instance.hpp"

#include "core/net/accept_errors.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace kavro::shell {
namespace {

using fs::UniqueFd;

std::string system_text(int error_number) {
  return std::generic_category().message(error_number);
}

// "a.b.c.d:port" as an IPv4 socket address.
std::optional<sockaddr_in> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return std::nullopt;
  return address;
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits until `fd` is ready for `events`; false on timeout or error.
bool wait_ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// What became of a request to the copy that holds the address.
enum class HandOver {
  // It took the request and closed the connection.
  taken,
  // Nothing listens any more: the copy has just ended.
  holder_gone,
  // The copy reset the connection: it is closing, and ends soon.
  holder_closing,
  // No answer within the limits, or a failure of our own: nothing more to try.
  unanswered,
};

HandOver connection_outcome(int error_number) {
  if (error_number == ECONNREFUSED)
    return HandOver::holder_gone;
  if (error_number == ECONNRESET || error_number == EPIPE)
    return HandOver::holder_closing;
  return HandOver::unanswered;
}

// A connection to the copy within `limit`, or what stopped it.
std::variant<UniqueFd, HandOver> connect_within(const sockaddr_in& address,
                                                std::chrono::milliseconds limit) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket)
    return HandOver::unanswered;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::connect(socket.get(), raw, sizeof address) != 0) {
    if (errno != EINPROGRESS)
      return connection_outcome(errno);
    if (!wait_ready(socket.get(), POLLOUT, limit))
      return HandOver::unanswered;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return HandOver::unanswered;
    if (error != 0)
      return connection_outcome(error);
  }
  return socket;
}

using SteadyClock = std::chrono::steady_clock;

// What is left until `deadline`, in whole milliseconds, never below zero.
std::chrono::milliseconds left_until(SteadyClock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

// Waits until `deadline` for the copy to end the connection: taken when it closes it.
HandOver wait_for_connection_end(int socket, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = left_until(deadline);
    if (left.count() == 0)
      return HandOver::unanswered;
    if (!wait_ready(socket, POLLIN, left))
      return HandOver::unanswered;
    std::array<char, 16> buffer{};
    const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received == 0)
      return HandOver::taken;
    if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    if (received < 0)
      return connection_outcome(errno);
    // Whatever a copy writes before it closes says nothing more.
  }
}

// Connects within `connect_limit`, writes the whole request, says that nothing more follows and
// waits up to `answer_limit` for the copy to close the connection.
HandOver send_show_request(const sockaddr_in& address, std::chrono::milliseconds connect_limit,
                           std::chrono::milliseconds answer_limit) {
  auto connected = connect_within(address, connect_limit);
  if (auto* outcome = std::get_if<HandOver>(&connected))
    return *outcome;
  const UniqueFd socket = std::move(std::get<UniqueFd>(connected));
  std::string_view rest = kShowRequest;
  while (!rest.empty()) {
    const ssize_t written = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(socket.get(), POLLOUT, connect_limit))
        continue;
      return HandOver::unanswered;
    }
    if (written < 0)
      return connection_outcome(errno);
    if (written == 0)
      return HandOver::unanswered;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::shutdown(socket.get(), SHUT_WR);
  return wait_for_connection_end(socket.get(), SteadyClock::now() + answer_limit);
}

// The pause before a start that found no place at a closing copy (its connection was not kept,
// or did not get through) tries again.
constexpr std::chrono::milliseconds kClosingCopyRetry{200};

// Waits until `deadline` for the copy that said it is closing to end: a connection that asks
// nothing stays open until its process has ended. True once the copy has ended, or a running one
// holds the address by now (it closes such a connection); false when the deadline came first.
bool wait_for_closing_copy(const sockaddr_in& address, std::chrono::milliseconds connect_limit,
                           SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = left_until(deadline);
    if (left.count() == 0)
      return false;
    auto connected = connect_within(address, std::min(connect_limit, left));
    HandOver outcome = HandOver::unanswered;
    if (const auto* refused = std::get_if<HandOver>(&connected)) {
      outcome = *refused;
    } else {
      const int socket = std::get<UniqueFd>(connected).get();
      ::shutdown(socket, SHUT_WR);
      // Closed when the copy has ended; reset when it did not keep the connection.
      outcome = wait_for_connection_end(socket, deadline);
    }
    if (outcome == HandOver::taken || outcome == HandOver::holder_gone)
      return true;
    std::this_thread::sleep_for(std::min(kClosingCopyRetry, left_until(deadline)));
  }
}

// Ends the connection with a reset rather than a close, which tells the newcomer that its
// request was not taken.
void reset_connection(UniqueFd connection) {
  const linger abort{1, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// One read of at most 16 bytes within `limit`; empty when nothing came.
std::string read_request(int fd, std::chrono::milliseconds limit) {
  if (!wait_ready(fd, POLLIN, limit))
    return {};
  std::array<char, 16> buffer{};
  ssize_t received = 0;
  do {
    received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received <= 0)
    return {};
  return std::string(buffer.data(), static_cast<std::size_t>(received));
}

} // namespace

std::uint16_t InstanceListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

namespace {

// A bound, listening socket, or the error that stopped it.
std::variant<UniqueFd, int> bind_instance_address(const std::optional<sockaddr_in>& address) {
  // Nothing can be bound or reached at an address that does not parse.
  if (!address)
    return EADDRINUSE;
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return errno;
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return errno;
  }
  return socket;
}

// How often a newcomer claims the address: once more after a holder that went away is enough,
// since that holder has ended by then; the rest covers a copy that started and closed in between,
// and keeps a holder that does not listen from keeping the newcomer long.
constexpr int kClaims = 3;

} // namespace

InstanceClaim acquire_single_instance(std::string_view address_text, InstanceClaimOptions options) {
  std::ostream& errors = options.errors != nullptr ? *options.errors : std::cerr;
  const auto address = parse_socket_address(address_text);
  // Set when a copy first says it is closing: one wait for the whole start, however often it is
  // told so.
  std::optional<SteadyClock::time_point> closing_deadline;

  for (int claim = 1;; ++claim) {
    auto bound = bind_instance_address(address);
    if (auto* socket = std::get_if<UniqueFd>(&bound)) {
      if (!set_non_blocking(socket->get())) {
        errors << system_text(errno) << '\n';
        return InstanceClaimFailed{};
      }
      return InstanceListener(std::move(*socket));
    }
    const int bind_error = std::get<int>(bound);
    if (bind_error != EADDRINUSE) {
      errors << kInstanceListenerFailed << system_text(bind_error) << '\n';
      return InstanceClaimFailed{};
    }
    if (!address) {
      errors << kInvalidInstanceAddress << '\n';
      return InstanceClaimFailed{};
    }
    const HandOver outcome =
        send_show_request(*address, options.connect_timeout, options.answer_timeout);
    if (outcome == HandOver::taken || outcome == HandOver::unanswered || claim == kClaims)
      return HandedOver{};
    if (outcome != HandOver::holder_closing)
      continue;
    if (!closing_deadline)
      closing_deadline = SteadyClock::now() + options.closing_wait;
    if (!wait_for_closing_copy(*address, options.connect_timeout, *closing_deadline)) {
      errors << kEarlierCopyClosing << '\n';
      return EarlierCopyStillClosing{};
    }
  }
}

bool is_show_request(std::string_view received) {
  return received.starts_with("SHOW");
}

namespace {

// The next connection, looking every `poll_interval`; none once the listener itself is broken.
std::optional<UniqueFd> next_connection(const InstanceListener& listener,
                                        std::chrono::milliseconds poll_interval) {
  for (;;) {
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0)
      return UniqueFd(accepted);
    switch (net::accept_failure(errno)) {
    case net::AcceptFailure::nothing_waiting:
      wait_ready(listener.fd(), POLLIN, poll_interval);
      break;
    case net::AcceptFailure::connection_lost:
      break;
    case net::AcceptFailure::out_of_resources:
      // The connection still waits, so the listener stays readable: a pause, not a wait for it.
      // Giving the address up instead would let a start run beside this copy.
      std::this_thread::sleep_for(poll_interval);
      break;
    case net::AcceptFailure::listener_broken:
      return std::nullopt;
    }
  }
}

} // namespace

std::optional<InstanceListener> single_instance_listener(InstanceListener listener,
                                                         const std::function<ShowAnswer()>& on_show,
                                                         InstanceListenerOptions options) {
  while (auto connection = next_connection(listener, options.poll_interval)) {
    if (is_show_request(read_request(connection->get(), options.read_timeout)) && on_show &&
        on_show() == ShowAnswer::closing) {
      reset_connection(std::move(*connection));
      return listener;
    }
  }
  return std::nullopt;
}

void answer_while_closing(InstanceListener listener, InstanceListenerOptions options) {
  std::vector<UniqueFd> waiting;
  while (auto connection = next_connection(listener, options.poll_interval)) {
    // Past the connections it keeps, each is reset unread: a silent one would hold this thread.
    if (waiting.size() >= options.kept_while_closing ||
        is_show_request(read_request(connection->get(), options.read_timeout))) {
      reset_connection(std::move(*connection));
    } else {
      waiting.push_back(std::move(*connection));
    }
  }
  // The address first: those waiting claim it as soon as their connections end.
  static_cast<void>(InstanceListener(std::move(listener)));
}

Status spawn_single_instance_listener(InstanceListener listener,
                                      std::function<ShowAnswer()> on_show,
                                      InstanceListenerOptions options) {
  try {
    std::thread([listener = std::move(listener), on_show = std::move(on_show), options]() mutable {
      // Bound until the process ends, so that a start meanwhile waits for the end instead of
      // running beside a program that is still stopping.
      if (auto closing = single_instance_listener(std::move(listener), on_show, options))
        answer_while_closing(std::move(*closing), options);
    }).detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return {};
}

} // namespace kavro::shell
