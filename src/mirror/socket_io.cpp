/*
 * Moves bytes over loopback sockets and probes for a first byte, handing ordinary failures back as
 * values. An aborted operation is the exception: throw_if_aborted follows each awaited socket
 * step, so a cancel unwinds the coroutine instead of passing for an I/O result. The deadline
 * variants wrap such coroutines in async::timeout and keep its expiry apart from the work's own
 * failure.
 */
#include "mirror/socket_io.hpp"

#include "core/async/await_tuple.hpp"
#include "core/async/time.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
using async::kAwaitTuple;

std::string io_text(const boost::system::error_code& error) {
  if (error == asio::error::eof)
    return std::string(kEarlyEof);
  return error.message();
}

} // namespace

void throw_if_aborted(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted)
    throw boost::system::system_error(error);
}

asio::awaitable<Status> read_exact(tcp::socket& socket, std::span<std::uint8_t> into) {
  // With nothing to read the socket is not touched, so this succeeds even on a stream that has
  // already ended.
  if (into.empty())
    co_return Status{};
  auto [error, n] =
      co_await asio::async_read(socket, asio::buffer(into.data(), into.size()), kAwaitTuple);
  throw_if_aborted(error);
  if (error)
    co_return fail(io_text(error));
  co_return Status{};
}

asio::awaitable<Status> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // One write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // offset 4 with 6 left.
    auto [error, n] = co_await socket.async_write_some(
        asio::buffer(bytes.data() + written, bytes.size() - written), kAwaitTuple);
    throw_if_aborted(error);
    if (error)
      co_return fail(io_text(error));
    // Zero bytes without an error would repeat the loop with nothing changed, so it counts as a
    // failure.
    if (n == 0)
      co_return fail(kWriteZero);
    written += n;
  }
  co_return Status{};
}

asio::awaitable<TimedStatus> within_deadline(std::chrono::nanoseconds limit,
                                             asio::awaitable<Status> work) {
  auto outcome = co_await async::timeout(limit, std::move(work));
  // The result has two layers: an empty outer one means the limit passed, an inner one without a
  // value carries the work's own error.
  if (!outcome)
    co_return std::unexpected(TimedFailure{.timed_out = true, .io_error = {}});
  if (!*outcome) {
    co_return std::unexpected(
        TimedFailure{.timed_out = false, .io_error = outcome->error().message});
  }
  co_return TimedStatus{};
}

asio::awaitable<TimedStatus> write_all_within(tcp::socket& socket,
                                              std::span<const std::uint8_t> bytes,
                                              std::chrono::nanoseconds limit) {
  co_return co_await within_deadline(limit, write_all(socket, bytes));
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_loopback(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), kAwaitTuple);
  throw_if_aborted(error);
  if (error)
    co_return std::unexpected(error.message());
  co_return std::move(socket);
}

asio::awaitable<bool> read_one_byte_within(tcp::socket& socket, std::chrono::nanoseconds limit) {
  auto read_one = [](tcp::socket& from) -> asio::awaitable<bool> {
    std::array<std::uint8_t, 1> byte{};
    auto [error, n] = co_await asio::async_read(from, asio::buffer(byte), kAwaitTuple);
    throw_if_aborted(error);
    co_return !error && n == 1;
  };
  auto arrived = co_await async::timeout(limit, read_one(socket));
  // The first test guards the dereference: after a timeout there is no inner answer to look at.
  co_return arrived&&* arrived;
}

asio::awaitable<ByteProbe> peek_byte_within(tcp::socket& socket, std::chrono::nanoseconds limit) {
  auto readable = [](tcp::socket& from) -> asio::awaitable<void> {
    auto [error] = co_await from.async_wait(tcp::socket::wait_read, kAwaitTuple);
    throw_if_aborted(error);
  };
  // The end time is fixed once, so spurious wake-ups cannot stretch the wait: with a limit of 250
  // ms and 100 ms spent, the next round waits at most 150 ms.
  const auto deadline = async::Clock::now() + limit;
  for (;;) {
    const auto left = deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero())
      co_return ByteProbe::timed_out;
    auto waited = co_await async::timeout(left, readable(socket));
    if (!waited)
      co_return ByteProbe::timed_out;
    std::uint8_t byte = 0;
    // MSG_DONTWAIT keeps a false readiness from blocking the thread. A result of 0 is the peer's
    // orderly end and falls through to `ended`.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1)
      co_return ByteProbe::available;
    // Readiness without data (a spurious wake-up) waits on; anything else ended the stream.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    co_return ByteProbe::ended;
  }
}

Result<tcp::socket> duplicate_socket(tcp::socket& socket) {
  // The copy is a bare descriptor that no object owns until assign succeeds, which is why the
  // failure path closes it by hand. F_DUPFD_CLOEXEC also closes it in a program started by exec.
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return fail(std::string(std::strerror(errno)));
  tcp::socket second(socket.get_executor());
  boost::system::error_code error;
  // assign needs to know whether the connection is IPv4 or IPv6. If the lookup fails, assign is
  // skipped and `error` keeps the lookup's failure.
  const auto protocol = socket.local_endpoint(error).protocol();
  if (!error)
    second.assign(protocol, copy, error);
  if (error) {
    ::close(copy);
    return fail(error.message());
  }
  return second;
}

} // namespace kavro::mirror
