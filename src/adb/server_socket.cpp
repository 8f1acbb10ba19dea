#include "adb/server_socket.hpp"

#include "core/text/utf8.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kavro::adb {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kMaxServiceBytes = 65535;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// One write or read of exactly the buffer, under its own limit.
template <class Transfer>
asio::awaitable<AdbResult<void>> within_limit(asio::ip::tcp::socket& connection,
                                              std::chrono::nanoseconds timeout, Transfer transfer) {
  asio::steady_timer timer(connection.get_executor());
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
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

// Four hexadecimal digits of either case, as an unsigned number may be written (a leading "+"
// is accepted; no other sign and no blanks).
std::optional<std::size_t> failure_length(std::string_view field) {
  if (!text::is_valid_utf8(field))
    return std::nullopt;
  std::string_view digits = field;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty())
    return std::nullopt;
  unsigned value = 0;
  const auto* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, value, 16);
  if (parsed.ec != std::errc{} || parsed.ptr != end)
    return std::nullopt;
  return value;
}

} // namespace

asio::awaitable<AdbResult<void>> send_adb_service_request(asio::ip::tcp::socket& connection,
                                                          std::string_view service,
                                                          std::chrono::nanoseconds timeout) {
  if (service.size() > kMaxServiceBytes) {
    co_return fail(AdbError::failed(std::string(kServiceRequestTooLarge)));
  }
  std::array<char, 5> prefix{};
  std::snprintf(prefix.data(), prefix.size(), "%04X", static_cast<unsigned>(service.size()));
  std::string request(prefix.data(), 4);
  request.append(service);
  auto written = co_await within_limit(connection, timeout, [&] {
    return asio::async_write(connection, asio::buffer(request), kAwaitTuple);
  });
  if (!written)
    co_return fail(written.error());

  std::array<char, 4> status{};
  if (auto read = co_await read_exactly(connection, timeout, status); !read) {
    co_return fail(read.error());
  }
  const std::string_view word(status.data(), status.size());
  if (word == "OKAY")
    co_return AdbResult<void>{};
  if (word != "FAIL")
    co_return fail(AdbError::failed(std::string(kInvalidServerResponse)));

  std::array<char, 4> length_field{};
  if (auto read = co_await read_exactly(connection, timeout, length_field); !read) {
    co_return fail(read.error());
  }
  const auto length = failure_length(std::string_view(length_field.data(), length_field.size()));
  if (!length)
    co_return fail(AdbError::failed(std::string(kInvalidFailureResponse)));
  std::vector<char> message(*length);
  if (auto read = co_await read_exactly(connection, timeout, message); !read) {
    co_return fail(read.error());
  }
  const std::string decoded =
      text::decode_utf8_lossy(std::string_view(message.data(), message.size()));
  co_return fail(AdbError::failed(std::string(text::trim(decoded))));
}

} // namespace kavro::adb
