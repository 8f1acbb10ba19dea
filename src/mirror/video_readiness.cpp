/*
 * Decides when a video server behind an adb forward is really streaming, and supplies reads and
 * writes for server sockets. A successful connect proves little here, so wait_for_video_stream
 * also peeks for a byte, and after each fruitless try it weighs the time spent and asks whether
 * the server process still runs. The try_ pair makes one system call without suspending, while the
 * other functions wait in the coroutine.
 */
#include "mirror/video_readiness.hpp"

#include "core/async/await_tuple.hpp"
#include "core/async/time.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
using async::kAwaitTuple;

constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr auto kByteWait = std::chrono::milliseconds(250);

// Success while the server runs; a server that has ended fails the wait with `ended`.
ScrcpyResult<void> server_running(const process::Child& server, std::string_view ended) {
  // The query itself can fail, which is passed on as it is; only a query that worked can say that
  // the server has ended.
  auto running = server_still_running(server);
  if (!running)
    return fail(running.error());
  if (!*running)
    return fail(ScrcpyError::not_ready(std::string(ended)));
  return {};
}

} // namespace

asio::awaitable<ScrcpyResult<tcp::socket>>
wait_for_video_stream(std::chrono::nanoseconds startup_timeout, tcp::endpoint address,
                      const process::Child& server) {
  const auto start = async::Clock::now();
  auto elapsed = [start] { return async::Clock::now() - start; };
  for (;;) {
    // Each attempt gets a fresh socket, as one whose connect failed or whose peer has closed is
    // not used again.
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(address, kAwaitTuple);
    throw_if_aborted(error);
    if (error) {
      // Time is tested ahead of the server's state, so when both have run out the caller gets the
      // connect error. Even a timeout of zero allows one attempt.
      if (elapsed() >= startup_timeout)
        co_return fail(ScrcpyError::not_ready(error.message()));
      if (auto running = server_running(server, kExitedBeforeStreaming); !running)
        co_return fail(running.error());
      co_await async::sleep(kRetryPause);
      continue;
    }
    // A silent connection is kept, not replaced: each round peeks for up to 250 ms, then checks
    // time and server. With a timeout of 1 s and an immediate connect, it gives up after about the
    // fourth peek.
    for (;;) {
      const ByteProbe probe = co_await peek_byte_within(socket, kByteWait);
      if (probe == ByteProbe::available)
        co_return std::move(socket);
      if (probe == ByteProbe::ended) {
        if (elapsed() >= startup_timeout) {
          co_return fail(ScrcpyError::not_ready(std::string(kNoVideoBytes)));
        }
        // adb's forward takes every connection and closes it while nothing listens on the phone:
        // its form of a refused connection. A server that has ended will never listen.
        if (auto running = server_running(server, kExitedBeforeStreaming); !running)
          co_return fail(running.error());
        // Leaves only the inner loop; the socket is then closed, and a new connection follows
        // after the pause.
        break;
      }
      if (elapsed() >= startup_timeout) {
        co_return fail(ScrcpyError::not_ready(std::string(kNoVideoBytes)));
      }
      // The connection has stayed open here, so a server that ended is reported as gone before its
      // first frame, not before streaming.
      if (auto running = server_running(server, kExitedBeforeFirstFrame); !running)
        co_return fail(running.error());
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    co_await async::sleep(kRetryPause);
  }
}

asio::awaitable<ScrcpyResult<std::size_t>> read_scrcpy_socket(tcp::socket& socket,
                                                              std::span<std::uint8_t> buffer) {
  auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kAwaitTuple);
  throw_if_aborted(waited);
  if (waited)
    co_return fail(ScrcpyError::not_ready(waited.message()));
  auto [error, n] =
      co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwaitTuple);
  throw_if_aborted(error);
  if (error == asio::error::eof)
    co_return 0;
  if (error)
    co_return fail(ScrcpyError::not_ready(error.message()));
  co_return n;
}

asio::awaitable<void> wait_scrcpy_socket_readable(tcp::socket& socket) {
  auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kAwaitTuple);
  (void)waited; // the read that follows reports it
}

ScrcpyResult<std::size_t> try_read_scrcpy_socket(tcp::socket& socket,
                                                 std::span<std::uint8_t> buffer) {
  // Works on the descriptor directly so the call cannot suspend; MSG_DONTWAIT applies to this call
  // alone, whatever mode the descriptor is in.
  const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0)
    return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return 0;
  return fail(ScrcpyError::not_ready(std::strerror(errno)));
}

ScrcpyResult<std::size_t> try_write_scrcpy_socket(tcp::socket& socket,
                                                  std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE, which by
  // default ends the process. A short count is normal: if 3 of 8 bytes are taken, the caller has
  // to send the rest from offset 3.
  const ssize_t n =
      ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0)
    return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    return 0;
  return fail(ScrcpyError::not_ready(std::strerror(errno)));
}

} // namespace kavro::mirror
