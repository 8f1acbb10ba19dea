/*
 * Runs send_adb_service_request over a real loopback TCP connection and checks both the bytes it
 * sends and the result it returns. Each test calls send, which drives the exchange coroutine to
 * its end. There the canned reply is written first, then the request is made, and then the bytes
 * that reached the other end are collected. With the reply already waiting, client and server can
 * share one coroutine.
 */
#include "adb/server_socket.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <string>

namespace kavro::adb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Exchange {
  std::string received; // what reached the server
  AdbResult<void> result;
};

// One request against a server that has already written `reply` (and closes when asked to).
asio::awaitable<Exchange> exchange(std::string service, std::string reply, bool close_after,
                                   std::chrono::nanoseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint. The
  // connect can finish before the accept because the listening socket queues it.
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  // The client is not reading yet, so this write finishes only if the socket buffers can take the
  // whole reply.
  co_await asio::async_write(server, asio::buffer(reply), asio::use_awaitable);
  // Only the sending direction closes: the client meets end of file after the reply, while the
  // request can still be received here.
  if (close_after)
    server.shutdown(tcp::socket::shutdown_send);

  auto result = co_await send_adb_service_request(client, service, timeout);
  Exchange outcome{{}, std::move(result)};
  // Sized to what has already arrived, so the read cannot wait for bytes that were never sent, as
  // when a request is refused.
  outcome.received.resize(server.available());
  if (!outcome.received.empty()) {
    co_await asio::async_read(server, asio::buffer(outcome.received), asio::use_awaitable);
  }
  co_return outcome;
}

class ServerSocket : public async::testing::AsyncTest {
protected:
  Exchange send(std::string service, std::string reply, bool close_after = false,
                std::chrono::nanoseconds timeout = kavro::testing::kGenerousLimit) {
    return run(exchange(std::move(service), std::move(reply), close_after, timeout));
  }
};

TEST_F(ServerSocket, sends_the_length_in_four_upper_case_digits_and_reads_okay) {
  auto ten = send("host:devic", "OKAY");
  EXPECT_TRUE(ten.result);
  // "host:devic" is 10 bytes, hence 000A.
  EXPECT_EQ(ten.received, "000Ahost:devic");

  auto largest = send(std::string(65535, 's'), "OKAY");
  EXPECT_TRUE(largest.result);
  EXPECT_EQ(largest.received.substr(0, 4), "FFFF");
  EXPECT_EQ(largest.received.size(), 4U + 65535U);

  // What follows OKAY belongs to the service and stays unread.
  auto service = send("shell:echo", "OKAYhello");
  EXPECT_TRUE(service.result);
}

// 65536 is 0x10000, which needs a fifth digit. An OKAY is waiting, so the failure can only come
// from the size check.
TEST_F(ServerSocket, refuses_a_service_of_65536_bytes_before_sending_anything) {
  auto refused = send(std::string(65536, 's'), "OKAY");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().text(), "adb failed: ADB service request is too large");
  EXPECT_EQ(refused.received, "");
}

TEST_F(ServerSocket, reads_the_servers_failure_message) {
  struct Case {
    std::string reply;
    std::string text;
  };
  // The length is hexadecimal and counts bytes: 000b takes 11, which leaves the newline unread,
  // and the spaces around "device x" are then trimmed. A leading plus is accepted, so +00a means
  // 10. Bytes that are not UTF-8 each become U+FFFD.
  const Case cases[] = {
      {"FAIL0000", "adb failed: "},
      {"FAIL000b  device x \n", "adb failed: device x"},
      {"FAIL+00aunknown!!!", "adb failed: unknown!!!"},
      {"FAIL0004\xff\xfeok", "adb failed: \xEF\xBF\xBD\xEF\xBF\xBDok"},
      {"FAILzzzz", "adb failed: invalid ADB failure response"},
      {"FAIL-001", "adb failed: invalid ADB failure response"},
      {"FAIL0x1f", "adb failed: invalid ADB failure response"},
      {"FAIL 01f", "adb failed: invalid ADB failure response"},
      {"FAIL\xff\x30\x30\x31", "adb failed: invalid ADB failure response"},
      {"OKAX", "adb failed: invalid ADB server response"},
      {"okay", "adb failed: invalid ADB server response"},
  };
  for (const auto& [reply, text] : cases) {
    auto failed = send("host:version", reply);
    ASSERT_FALSE(failed.result) << reply;
    EXPECT_EQ(failed.result.error().text(), text) << reply;
  }
  auto longest = send("host:version", "FAILFFFF" + std::string(65535, 'm'));
  ASSERT_FALSE(longest.result);
  EXPECT_EQ(longest.result.error().text(), "adb failed: " + std::string(65535, 'm'));
}

// The status is complete but only two of the four length digits come, so an open connection keeps
// the client waiting until its 200ms run out.
TEST_F(ServerSocket, a_silent_server_times_out_and_a_closed_one_fails) {
  auto silent = send("host:version", "FAIL00", false, 200ms);
  ASSERT_FALSE(silent.result);
  EXPECT_EQ(silent.result.error().kind, AdbErrorKind::TimedOut);

  // 0010 promises 16 bytes and five arrive before the close, which ends the wait as a failure
  // instead of a timeout.
  auto closed = send("host:version", "FAIL0010short", true);
  ASSERT_FALSE(closed.result);
  EXPECT_EQ(closed.result.error().kind, AdbErrorKind::Failed);
  EXPECT_EQ(closed.result.error().text(), "adb failed: End of file");
}

} // namespace
} // namespace kavro::adb
