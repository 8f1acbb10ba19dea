/*
 * Sends a length-prefixed service name over an open socket and reads the answer in the steps the
 * reply decoder asks for. Both directions pass through within_limit, which races the transfer
 * against a timer and turns either ending into an AdbResult. On success the connection is left
 * open for the caller to go on with.
 */
#include "adb/server_socket.hpp"

#include "adb/detail/service_reply.hpp"
#include "core/async/await_tuple.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The largest length that four hexadecimal digits can express, FFFF.
constexpr std::size_t kMaxServiceBytes = 65535;
using async::kAwaitTuple;

// One write or read of exactly the buffer, under its own limit.
template <class Transfer>
asio::awaitable<AdbResult<void>> within_limit(asio::ip::tcp::socket& connection,
                                              std::chrono::nanoseconds timeout, Transfer transfer) {
  asio::steady_timer timer(connection.get_executor());
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  // The first side to finish cancels the other. kAwaitTuple delivers errors as values, which
  // matters here: a thrown error would not count as success for the || operator, and a broken
  // connection would then be reported only once the timer ran out.
  auto outcome = co_await (transfer() || timer.async_wait(kAwaitTuple));
  if (outcome.index() == 1)
    co_return fail(AdbError::timed_out());
  auto [error, transferred] = std::get<0>(outcome);
  if (error)
    co_return fail(AdbError::failed(error.message()));
  co_return AdbResult<void>{};
}

asio::awaitable<AdbResult<void>> read_exactly(asio::ip::tcp::socket& connection,
                                              std::chrono::nanoseconds timeout,
                                              std::span<char> into) {
  co_return co_await within_limit(connection, timeout, [&] {
    return asio::async_read(connection, asio::buffer(into.data(), into.size()), kAwaitTuple);
  });
}

} // namespace

asio::awaitable<AdbResult<void>> send_adb_service_request(asio::ip::tcp::socket& connection,
                                                          std::string_view service,
                                                          std::chrono::nanoseconds timeout) {
  if (service.size() > kMaxServiceBytes) {
    co_return fail(AdbError::failed(std::string(kServiceRequestTooLarge)));
  }
  // Four digits and the terminating zero that snprintf writes; only the digits are sent.
  // "host:version" has 12 bytes, so the request is 000Chost:version.
  std::array<char, 5> prefix{};
  std::snprintf(prefix.data(), prefix.size(), "%04X", static_cast<unsigned>(service.size()));
  std::string request(prefix.data(), 4);
  request.append(service);
  auto written = co_await within_limit(connection, timeout, [&] {
    return asio::async_write(connection, asio::buffer(request), kAwaitTuple);
  });
  if (!written)
    co_return fail(written.error());

  std::vector<char> reply;
  // The decoder gives either the final outcome or the total number of bytes it needs. With 4 bytes
  // held and a total of 8, the buffer grows to 8 and the read fills bytes 4 to 7, so nothing past
  // that total is taken from the socket. The time limit starts again for each read, so the whole
  // exchange may last longer than timeout.
  while (true) {
    auto step = decode_service_reply(std::string_view(reply.data(), reply.size()));
    if (auto* outcome = std::get_if<AdbResult<void>>(&step))
      co_return std::move(*outcome);
    const std::size_t held = reply.size();
    reply.resize(std::get<ServiceReplyNeedsBytes>(step).total);
    if (auto read = co_await read_exactly(connection, timeout, std::span(reply).subspan(held));
        !read) {
      co_return fail(read.error());
    }
  }
}

} // namespace kavro::adb
