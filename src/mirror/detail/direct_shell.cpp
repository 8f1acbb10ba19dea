/*
 * Runs a shell command on a phone over sockets to the ADB server's loopback port.
 * run_direct_shell_command checks its input, takes a broker permit, looks up the server's port,
 * asks for the phone's features on one connection and opens the shell on a second. The features
 * decide both the service name and the way the output is drained, and the two must agree, because
 * only the v2 stream is cut into packets. Each network step gets the full time limit anew, so a
 * whole call can last several times as long.
 */
#include "mirror/detail/direct_shell.hpp"

#include "adb/broker.hpp"
#include "adb/packaged_endpoint.hpp"
#include "adb/server_socket.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/await_tuple.hpp"
#include "core/async/time.hpp"
#include "core/text/utf8.hpp"
#include "mirror/socket_io.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
using adb::AdbError;
using adb::AdbResult;

using async::kAwaitTuple;

// Shell protocol v2 packet ids.
constexpr std::uint8_t kStderrPacket = 2;
constexpr std::uint8_t kExitPacket = 3;

// The outer result is empty when the time ran out, the inner one carries the connect error. Both
// become an AdbError here, so callers have one level to test.
asio::awaitable<AdbResult<tcp::socket>> connect_within(std::uint16_t port,
                                                       std::chrono::nanoseconds timeout) {
  auto connected = co_await async::timeout(timeout, connect_loopback(port));
  if (!connected)
    co_return adb::fail(AdbError::timed_out());
  if (!*connected)
    co_return adb::fail(AdbError::failed(connected->error()));
  co_return std::move(**connected);
}

AdbResult<void> io_failure(const Status& status) {
  if (status)
    return {};
  return adb::fail(AdbError::failed(status.error().message));
}

// The reply of a host service that answers with one length-prefixed text after OKAY.
asio::awaitable<AdbResult<std::string>> read_length_prefixed(tcp::socket& socket) {
  std::array<std::uint8_t, 4> length_field{};
  if (auto read = co_await read_exact(socket, length_field); !read) {
    co_return adb::fail(AdbError::failed(read.error().message));
  }
  unsigned length = 0;
  const auto* first = reinterpret_cast<const char*>(length_field.data());
  // The length is four hexadecimal digits in ASCII: 001c announces 28 bytes, and ffff, the
  // largest, 65535. Requiring the parse to end after the fourth digit turns down a field such as
  // 12zz, which from_chars alone would read as 18.
  const auto parsed = std::from_chars(first, first + 4, length, 16);
  if (parsed.ec != std::errc{} || parsed.ptr != first + 4) {
    co_return adb::fail(AdbError::failed(std::string(adb::kInvalidServerResponse)));
  }
  std::vector<std::uint8_t> payload(length);
  if (auto read = co_await read_exact(socket, payload); !read) {
    co_return adb::fail(AdbError::failed(read.error().message));
  }
  co_return std::string(payload.begin(), payload.end());
}

// Compares whole items between commas, so a longer name that merely contains the wanted one does
// not count. With "cmd,shell_v2" and "shell_v2" wanted, the first item fails and four characters
// go; the rest has no comma, so substr takes all of it and it matches.
bool has_feature(std::string_view features, std::string_view wanted) {
  while (!features.empty()) {
    const std::size_t comma = features.find(',');
    if (features.substr(0, comma) == wanted)
      return true;
    if (comma == std::string_view::npos)
      break;
    features.remove_prefix(comma + 1);
  }
  return false;
}

// What the phone printed is dropped; the legacy stream ends with the command, without status.
asio::awaitable<AdbResult<void>> drain_legacy(tcp::socket& socket) {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwaitTuple);
    throw_if_aborted(error);
    // The end of the stream is the one good way out of this loop, as nothing else marks the end of
    // a legacy command.
    if (error == asio::error::eof)
      co_return AdbResult<void>{};
    if (error)
      co_return adb::fail(AdbError::failed(error.message()));
  }
}

// Packets of id, little-endian length and data until the exit packet (or the end).
asio::awaitable<AdbResult<void>> drain_v2(tcp::socket& socket) {
  std::string errors;
  for (;;) {
    std::array<std::uint8_t, 5> header{};
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), kAwaitTuple);
    throw_if_aborted(error);
    // An end exactly between two packets counts as success even though no exit status came; an end
    // after one to four header bytes is reported as kEarlyEof.
    if (error == asio::error::eof && n == 0)
      co_return AdbResult<void>{};
    if (error)
      co_return io_failure(
          fail(error == asio::error::eof ? std::string(kEarlyEof) : error.message()));
    // The bytes are promoted to int, so the top one is widened to unsigned first: shifted by 24 as
    // an int it could reach the sign bit. The bytes 03 01 00 00 00 announce an exit packet with
    // one byte of data.
    const std::uint32_t length = header[1] | (header[2] << 8) | (header[3] << 16) |
                                 (static_cast<std::uint32_t>(header[4]) << 24);
    std::vector<std::uint8_t> data(length);
    // The data is read whatever the packet's id, or the next header would be taken from the middle
    // of it. Packets other than standard error and exit are then dropped.
    if (auto read = co_await read_exact(socket, data); !read)
      co_return io_failure(read);
    if (header[0] == kStderrPacket) {
      errors.append(data.begin(), data.end());
    } else if (header[0] == kExitPacket) {
      // The first data byte is the status, so 2a means 42; an exit packet without data counts as
      // 0.
      const int status = data.empty() ? 0 : data[0];
      if (status == 0)
        co_return AdbResult<void>{};
      // Decoded only now, over the collected packets together, since a character may be split
      // between two of them.
      const std::string decoded = text::decode_utf8_lossy(errors);
      const std::string_view trimmed = text::trim(decoded);
      co_return adb::fail(AdbError::failed(trimmed.empty() ? fmt::format("exit status {}", status)
                                                           : std::string(trimmed)));
    }
  }
}

asio::awaitable<AdbResult<void>> drain_output(tcp::socket& socket, bool v2) {
  if (v2)
    co_return co_await drain_v2(socket);
  co_return co_await drain_legacy(socket);
}

} // namespace

// The set of forbidden characters is given with its length of 3, because it begins with NUL and
// would otherwise count as empty.
bool is_direct_shell_command(std::string_view command_line) {
  return !command_line.empty() && command_line.size() <= kMaxDirectShellCommandBytes &&
         command_line.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

asio::awaitable<AdbResult<std::string>> query_device_features(std::uint16_t server_port,
                                                              std::string_view serial,
                                                              std::chrono::nanoseconds timeout) {
  auto connection = co_await connect_within(server_port, timeout);
  if (!connection)
    co_return adb::fail(connection.error());
  const std::string service = fmt::format("host-serial:{}:features", serial);
  if (auto asked = co_await adb::send_adb_service_request(*connection, service, timeout); !asked) {
    co_return adb::fail(asked.error());
  }
  auto reply = co_await async::timeout(timeout, read_length_prefixed(*connection));
  if (!reply)
    co_return adb::fail(AdbError::timed_out());
  co_return std::move(*reply);
}

asio::awaitable<AdbResult<void>> run_direct_shell_command(adb::AdbClient client, std::string serial,
                                                          std::string command_line) {
  adb::PrivateAdb& adb = *client.adb;
  // Looked up first but tested only after the serial, the command and the permit, so their errors
  // take precedence over this one.
  const auto endpoint = adb::packaged_adb_endpoint(adb);
  if (auto valid = adb::validate_adb_serial(serial); !valid)
    co_return adb::fail(valid.error());
  if (!is_direct_shell_command(command_line)) {
    co_return adb::fail(AdbError::failed(std::string(kInvalidDirectShellCommand)));
  }
  // Kept in the frame until the coroutine ends, so it spans both connections and the reading of
  // the output.
  auto slot = co_await adb.broker().acquire(std::string_view(serial));
  if (!slot)
    co_return adb::fail(slot.error());
  if (!endpoint)
    co_return adb::fail(AdbError::failed(endpoint.error().message));
  adb::TransportRegistry& transports = adb.transports();
  if (auto known = adb::check_device_transport(transports, serial); !known) {
    co_return adb::fail(AdbError::failed(known.error().message));
  }
  auto port = transports.transport_port_for_serial(serial);
  if (!port)
    co_return adb::fail(AdbError::failed(port.error().message));

  auto features = co_await query_device_features(*port, serial, client.timeout);
  if (!features)
    co_return adb::fail(features.error());
  const bool v2 = has_feature(*features, kShellV2Feature);

  // The features came over a connection of their own, since the ADB server closes it after such a
  // reply. This one is turned over to the phone instead.
  auto connection = co_await connect_within(*port, client.timeout);
  if (!connection)
    co_return adb::fail(connection.error());
  boost::system::error_code error;
  connection->set_option(tcp::no_delay(true), error);
  if (error)
    co_return adb::fail(AdbError::failed(error.message()));
  // After host:transport the server passes the connection through to the phone, so the shell
  // request must come second.
  if (auto switched = co_await adb::send_adb_service_request(
          *connection, "host:transport:" + serial, client.timeout);
      !switched) {
    co_return adb::fail(switched.error());
  }
  const std::string service = (v2 ? "shell,v2,raw:" : "shell:") + command_line;
  if (auto opened = co_await adb::send_adb_service_request(*connection, service, client.timeout);
      !opened) {
    co_return adb::fail(opened.error());
  }
  // One limit covers the whole output, so a command that keeps printing still times out.
  auto drained = co_await async::timeout(client.timeout, drain_output(*connection, v2));
  if (!drained)
    co_return adb::fail(AdbError::timed_out());
  co_return std::move(*drained);
}

} // namespace kavro::mirror
