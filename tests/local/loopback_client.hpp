#pragma once

// A WebSocket client of the loopback H.264 stream as the front end's page opens it (the app's
// Origin unless told otherwise), for tests and benchmarks.

#include "shell/app_origin.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::local::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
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

// One message of the stream, or how it ended.
struct Received {
  Bytes bytes;
  bool binary = false;
  std::optional<std::uint16_t> close; // the code of the server's Close
  bool failed = false;
};

class StreamClient {
public:
  explicit StreamClient(const asio::any_io_executor& executor) : socket_(executor) {
    // The server's Close is seen here even when answering it fails afterwards.
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close)
        server_close_ = socket_.reason().code;
    });
  }

  // The handshake's HTTP status (101 when it succeeded), 0 when the connection failed or no
  // answer came within `limit`.
  asio::awaitable<unsigned> open_as(std::uint16_t port, const std::string& path,
                                    const std::optional<std::string>& origin,
                                    std::chrono::milliseconds limit) {
    boost::system::error_code error;
    co_await beast::get_lowest_layer(socket_).async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port),
        asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return 0;
    socket_.set_option(
        websocket::stream_base::decorator([origin](websocket::request_type& request) {
          if (origin)
            request.set(http::field::origin, *origin);
        }));
    websocket::response_type response;
    beast::get_lowest_layer(socket_).expires_after(limit);
    co_await socket_.async_handshake(response, "127.0.0.1:" + std::to_string(port), path,
                                     asio::redirect_error(asio::use_awaitable, error));
    beast::get_lowest_layer(socket_).expires_never();
    if (error && error != websocket::error::upgrade_declined)
      co_return 0;
    co_return response.result_int();
  }

  // As the front end's page opens it.
  asio::awaitable<unsigned> open(std::uint16_t port, const std::string& path) {
    const std::optional<std::string> origin(std::in_place, shell::kAppOrigin);
    co_return co_await open_as(port, path, origin, 5s);
  }

  asio::awaitable<Received> next() {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    co_await socket_.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    Received received;
    if (server_close_) {
      received.close = server_close_;
    } else if (error) {
      received.failed = true;
    } else {
      const auto data = buffer.cdata();
      const auto* begin = static_cast<const std::uint8_t*>(data.data());
      received.bytes.assign(begin, begin + data.size());
      received.binary = socket_.got_binary();
    }
    co_return received;
  }

  websocket::stream<beast::tcp_stream>& socket() { return socket_; }

private:
  websocket::stream<beast::tcp_stream> socket_;
  std::optional<std::uint16_t> server_close_;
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
