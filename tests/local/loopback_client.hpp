#pragma once

// A WebSocket client of the loopback H.264 stream as the front end's page opens it (the app's
// Origin unless told otherwise), for tests and benchmarks.

#include "core/net/websocket.hpp"
#include "shell/app_origin.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::local::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Target {
  std::uint16_t port = 0;
  std::string path; // "/" and the token
};

inline Target target_of(const std::string& url) {
  const auto port_start = url.rfind(':') + 1;
  const auto slash = url.find('/', port_start);
  return {static_cast<std::uint16_t>(std::stoi(url.substr(port_start, slash - port_start))),
          url.substr(slash)};
}

// The code an empty Close frame leaves: none.
inline constexpr std::uint16_t kNoCloseCode = 0;
inline constexpr std::uint16_t kNormalClose = 1000;

// One message of the stream, or how it ended.
struct Received {
  Bytes bytes;
  bool binary = false;
  std::optional<std::uint16_t> close; // the code of the server's Close
  bool failed = false;
};

class StreamClient {
public:
  // On the caller's executor: the connection is opened by the coroutine that awaits open().
  explicit StreamClient(const asio::any_io_executor&) {}

  // The handshake's HTTP status (101 when it succeeded), 0 when the connection failed or no
  // answer came within `limit`.
  asio::awaitable<unsigned> open_as(std::uint16_t port, const std::string& path,
                                    const std::optional<std::string>& origin,
                                    std::chrono::milliseconds limit) {
    auto stream = co_await net::Stream::connect("127.0.0.1", std::to_string(port), false, limit);
    if (!stream)
      co_return 0;
    net::ClientHandshake handshake;
    handshake.authority = "127.0.0.1:" + std::to_string(port);
    handshake.resource = path;
    if (origin)
      handshake.headers.push_back({"Origin", *origin});
    handshake.limit = limit;
    auto upgraded = co_await net::WebSocket::handshake(std::move(*stream), std::move(handshake));
    if (!upgraded)
      co_return upgraded.error().status;
    socket_.emplace(std::move(*upgraded));
    co_return 101;
  }

  // As the front end's page opens it.
  asio::awaitable<unsigned> open(std::uint16_t port, const std::string& path) {
    const std::optional<std::string> origin(std::in_place, shell::kAppOrigin);
    co_return co_await open_as(port, path, origin, kavro::testing::kGenerousLimit);
  }

  asio::awaitable<Received> next() {
    Received received;
    if (!socket_) {
      received.failed = true;
      co_return received;
    }
    auto message = co_await socket_->read();
    // The server's Close is seen here even when answering it failed afterwards.
    if (auto code = socket_->peer_close_code()) {
      received.close = code;
    } else if (!message) {
      received.failed = true;
    } else {
      received.bytes.assign(message->bytes.begin(), message->bytes.end());
      received.binary = !message->text;
    }
    co_return received;
  }

  // The open connection.
  net::WebSocket& socket() { return *socket_; }

private:
  std::optional<net::WebSocket> socket_;
};

inline std::uint8_t tag_of(const Received& received) {
  return received.bytes.empty() ? 0 : received.bytes.back();
}

// The NAL unit types of an Annex B access unit, in order, without access unit delimiters (9),
// which only some encoders write.
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& unit) {
  constexpr int kAccessUnitDelimiter = 9;
  std::vector<int> types;
  for (std::size_t at = 0; at + 4 < unit.size(); ++at) {
    if (unit[at] == 0 && unit[at + 1] == 0 && unit[at + 2] == 0 && unit[at + 3] == 1 &&
        (unit[at + 4] & 0x1f) != kAccessUnitDelimiter)
      types.push_back(unit[at + 4] & 0x1f);
  }
  return types;
}

} // namespace kavro::local::testing
