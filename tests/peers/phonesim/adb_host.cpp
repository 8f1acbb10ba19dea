/*
 * Talks to an adb server as a client, over blocking loopback TCP with a new connection for each
 * request. A request goes out behind a hex length; the usual answer is a four-byte status and then
 * a text with its own length, which host_request turns into a value or an error. Connecting a
 * device and polling the device list build on that exchange, while registering an emulator uses a
 * connection directly because it reads no status. The two wait functions poll until the parsed
 * list satisfies them or time runs out.
 */
#include "tests/peers/phonesim/adb_host.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace kavro::phonesim {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Owns one socket for one exchange. Copying is deleted because two destructors would close the
// same descriptor. Call open once, before any send or read.
class Connection {
public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  Status open(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Stored in the member at once, so the destructor also closes it when connecting fails.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return fail(fmt::format("socket: {}", std::strerror(errno)));
    }
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 us. The limit holds for each blocking call, not for the whole
    // exchange, and zero would mean waiting without limit.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return fail(
          fmt::format("cannot reach the adb server on port {}: {}", port, std::strerror(errno)));
    }
    return {};
  }

  Status send_request(std::string_view request) {
    // The length counts bytes: "host:devices" has 12 and goes out as "000chost:devices". Four
    // digits are only a minimum width, so a request must stay within 65535 bytes to keep the
    // framing.
    const std::string framed = fmt::format("{:04x}{}", request.size(), request);
    std::size_t sent = 0;
    while (sent < framed.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
      // connection an error here instead of a SIGPIPE that would end the process.
      const auto n = ::send(fd_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return fail(fmt::format("send: {}", std::strerror(errno)));
      }
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Reads exactly `count` bytes; fewer only at end of file.
  Result<std::string> read(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const auto n = ::recv(fd_, out.data() + got, count - got, 0);
      if (n == 0) {
        break;
      }
      if (n < 0) {
        // EAGAIN on this blocking socket means that the receive limit set in open ran out.
        return fail(errno == EAGAIN ? std::string("the adb server did not answer in time")
                                    : fmt::format("recv: {}", std::strerror(errno)));
      }
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // A 4-hex-digit length and that many bytes; empty at end of file.
  Result<std::string> read_prefixed() {
    auto length = read(4);
    // An empty success is passed on as it is, so a closed connection and a "0000" length both give
    // the caller an empty text.
    if (!length || length->empty()) {
      return length;
    }
    std::size_t size = 0;
    // The size check catches a prefix cut short by the close, such as "00", which sscanf alone
    // would accept.
    if (length->size() != 4 || std::sscanf(length->c_str(), "%4zx", &size) != 1) {
      return fail("malformed reply length from the adb server");
    }
    return read(size);
  }

private:
  int fd_ = -1;
};

} // namespace

// Declared ahead for the polling below, and outside the unnamed namespace so that it names the
// same function as the definition further down.
std::vector<DeviceEntry> parse_device_list(std::string_view text);

namespace {

// Asks for the device list until `done` accepts it; false when `timeout` passed first.
bool poll_device_list(std::uint16_t server_port, std::chrono::milliseconds timeout,
                      const std::function<bool(const std::vector<DeviceEntry>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // A failed request counts as "not yet", so a server that is still starting is simply asked
    // again. The deadline is checked after the request, so even a zero timeout asks once.
    if (auto list = host_request(server_port, "host:devices");
        list && done(parse_device_list(*list))) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

} // namespace

Result<std::string> host_request(std::uint16_t server_port, std::string_view request,
                                 std::chrono::milliseconds timeout) {
  Connection connection;
  if (auto opened = connection.open(server_port, timeout); !opened) {
    return std::unexpected(opened.error());
  }
  if (auto sent = connection.send_request(request); !sent) {
    return std::unexpected(sent.error());
  }
  auto status = connection.read(4);
  if (!status) {
    return status;
  }
  if (*status == "FAIL") {
    auto text = connection.read_prefixed();
    return fail(text ? *text : text.error().message);
  }
  // A connection closed before the status also ends here, with an empty or shortened reply in the
  // message.
  if (*status != "OKAY") {
    return fail(fmt::format("unexpected reply from the adb server: '{}'", *status));
  }
  return connection.read_prefixed();
}

Result<std::string> register_emulator(std::uint16_t server_port, std::uint16_t device_port) {
  Connection connection;
  if (auto opened = connection.open(server_port, kServerAnswerLimit); !opened) {
    return std::unexpected(opened.error());
  }
  if (auto sent = connection.send_request(fmt::format("host:emulator:{}", device_port)); !sent) {
    return std::unexpected(sent.error());
  }
  // The server connects to the phone before it closes this socket.
  if (auto rest = connection.read(1); !rest) {
    return std::unexpected(rest.error());
  }
  // The serial carries the port below the device port: 5555 gives "emulator-5554".
  return fmt::format("emulator-{}", device_port - 1);
}

Result<std::string> connect_device(std::uint16_t server_port, std::uint16_t device_port) {
  const std::string serial = fmt::format("127.0.0.1:{}", device_port);
  auto reply = host_request(server_port, "host:connect:" + serial);
  if (!reply) {
    return reply;
  }
  // The reply text decides, since a successful exchange can still report a failed connection.
  // Repeating the call for a connected device succeeds.
  if (!reply->starts_with("connected to") && !reply->starts_with("already connected")) {
    return fail(*reply);
  }
  return serial;
}

std::vector<DeviceEntry> parse_device_list(std::string_view text) {
  std::vector<DeviceEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a final newline `end` is npos, and substr then takes the rest as the last line.
    // Lines without a tab are skipped.
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto tab = line.find('\t');
    if (tab != std::string_view::npos) {
      entries.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
  }
  return entries;
}

Status wait_for_device_state(std::uint16_t server_port, std::string_view serial,
                             std::string_view state, std::chrono::milliseconds timeout) {
  std::string seen;
  const bool reached = poll_device_list(server_port, timeout, [&](const auto& entries) {
    // Reset for each list, so a device that vanished is not reported with its earlier state. If no
    // list ever arrived, the failure shows an empty state.
    seen = "absent";
    for (const auto& entry : entries) {
      if (entry.serial == serial) {
        seen = entry.state;
      }
    }
    return seen == state;
  });
  if (reached) {
    return {};
  }
  return fail(fmt::format("{} did not become {} (last seen: {})", serial, state, seen));
}

Status wait_for_device_gone(std::uint16_t server_port, std::string_view serial,
                            std::chrono::milliseconds timeout) {
  // Only a list that was received can prove absence: an empty one does, a failed request does not.
  const bool gone = poll_device_list(server_port, timeout, [&](const auto& entries) {
    return std::none_of(entries.begin(), entries.end(),
                        [&](const DeviceEntry& entry) { return entry.serial == serial; });
  });
  return gone ? Status{} : fail(fmt::format("{} is still listed", serial));
}

} // namespace kavro::phonesim
