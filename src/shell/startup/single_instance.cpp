#include "shell/startup/single_instance.hpp"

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

namespace kavro::shell {
namespace {

using process::UniqueFd;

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

// Connects within `limit` and writes the whole request; any failure ends silently.
void send_show_request(const sockaddr_in& address, std::chrono::milliseconds limit) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket)
    return;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::connect(socket.get(), raw, sizeof address) != 0) {
    if (errno != EINPROGRESS || !wait_ready(socket.get(), POLLOUT, limit))
      return;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return;
    }
  }
  std::string_view rest = kShowRequest;
  while (!rest.empty()) {
    const ssize_t written = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(socket.get(), POLLOUT, limit))
        continue;
      return;
    }
    if (written <= 0)
      return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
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

InstanceClaim acquire_single_instance(std::string_view address_text, InstanceClaimOptions options) {
  std::ostream& errors = options.errors != nullptr ? *options.errors : std::cerr;
  const auto address = parse_socket_address(address_text);

  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int bind_error = 0;
  if (!socket) {
    bind_error = errno;
  } else if (address) {
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
      bind_error = errno;
    }
  } else {
    // Nothing can be bound or reached at an address that does not parse.
    bind_error = EADDRINUSE;
  }

  if (bind_error == 0) {
    if (!set_non_blocking(socket.get())) {
      errors << system_text(errno) << '\n';
      return InstanceClaimFailed{};
    }
    return InstanceListener(std::move(socket));
  }
  if (bind_error == EADDRINUSE) {
    if (!address) {
      errors << kInvalidInstanceAddress << '\n';
      return InstanceClaimFailed{};
    }
    send_show_request(*address, options.connect_timeout);
    return HandedOver{};
  }
  errors << kInstanceListenerFailed << system_text(bind_error) << '\n';
  return InstanceClaimFailed{};
}

bool is_show_request(std::string_view received) {
  return received.starts_with("SHOW");
}

void single_instance_listener(InstanceListener listener, const std::function<void()>& on_show,
                              InstanceListenerOptions options) {
  for (;;) {
    UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        wait_ready(listener.fd(), POLLIN, options.poll_interval);
        continue;
      }
      // A connection that was reset while it waited in the queue is no fault of the listener.
      if (errno == ECONNABORTED)
        continue;
      return;
    }
    if (is_show_request(read_request(connection.get(), options.read_timeout)) && on_show) {
      on_show();
    }
  }
}

Status spawn_single_instance_listener(InstanceListener listener, std::function<void()> on_show,
                                      InstanceListenerOptions options) {
  try {
    std::thread([listener = std::move(listener), on_show = std::move(on_show), options]() mutable {
      single_instance_listener(std::move(listener), on_show, options);
    }).detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return {};
}

} // namespace kavro::shell
