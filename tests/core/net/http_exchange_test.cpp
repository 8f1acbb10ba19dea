/*
 * Tests reading HTTP requests from a `Stream` and writing responses to it over real loopback
 * connections. `connected_pair` supplies a raw client socket, so a test controls the exact bytes
 * sent, and the server end that the tested functions work on. Each test body is a coroutine that
 * `block_on` runs to its end on the fixture's runtime. A table covers single requests and the
 * reasons for refusing them; separate tests cover pipelining and a response that closes the
 * connection.
 */
#include "core/net/http_exchange.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: the client's raw socket and the server's end as a Stream.
struct Pair {
  tcp::socket client;
  Stream server;
};

// Port 0 lets the system pick a free port, which the client then takes from the acceptor.
// Connecting before accepting works within one coroutine because the listening socket queues the
// connection. The acceptor closes on return without affecting the connected pair.
asio::awaitable<Pair> connected_pair() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::move(client), Stream(std::move(accepted))};
}

// Both parameters are references, so the call has to be awaited while the caller's socket and
// string are still alive.
asio::awaitable<void> send(tcp::socket& socket, const std::string& bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

struct ReadCase {
  const char* name;
  std::string bytes;
  bool client_closes = false; // after the bytes, the client shuts its sending side
  std::uint64_t body_limit = 1024 * 1024;
  // Empty means the request must be read successfully.
  std::optional<HttpReadFailure> failure;
};

// Also serves as a marker: the test compares a case's bytes with this string to decide which
// results to expect. It must stay above the table, which copies it during start-up initialization
// in order of definition.
const std::string kUpgrade = "GET /api/v1/ws/host HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                             "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n";

// A close before the first byte is reported as `closed`, the normal end of a connection, but a
// close inside the header is `failed`. The over-limit case announces 5 body bytes against a limit
// of 4.
const std::vector<ReadCase> kReadCases = {
    {"whole_request", "POST /a?b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", false,
     1024 * 1024, std::nullopt},
    {"upgrade", kUpgrade, false, 1024 * 1024, std::nullopt},
    {"closed_before_any_byte", "", true, 1024 * 1024, HttpReadFailure::closed},
    {"closed_mid_header", "GET / HTTP/1.1\r\nHo", true, 1024 * 1024, HttpReadFailure::failed},
    {"not_http", "HELLO\r\n\r\n", false, 1024 * 1024, HttpReadFailure::failed},
    {"body_over_limit", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", false, 4,
     HttpReadFailure::failed},
    {"silent_peer", "", false, 1024 * 1024, HttpReadFailure::timed_out},
};

class ReadRequestTest : public ::testing::TestWithParam<ReadCase> {
protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
};

TEST_P(ReadRequestTest, reads_a_request_or_names_why_not) {
  const ReadCase& c = GetParam();
  // The coroutine uses EXPECT with `co_return`, since the ASSERT macros contain a plain `return`,
  // which a coroutine may not have. The case is passed as an argument, so the lambda needs no
  // captures.
  async::testing::block_on(runtime, [](const ReadCase& c) -> asio::awaitable<void> {
    auto pair = co_await connected_pair();
    co_await send(pair.client, c.bytes);
    // Only the sending direction is shut: the server sees the end of input after the bytes, while
    // the client socket stays open.
    if (c.client_closes)
      pair.client.shutdown(tcp::socket::shutdown_send);
    // Only for the silent peer: every other case has its answer in the bytes already sent.
    if (c.failure == HttpReadFailure::timed_out)
      pair.server.expires_after(100ms);
    auto read = co_await read_request(pair.server, c.body_limit);
    if (c.failure) {
      EXPECT_FALSE(read.has_value());
      if (!read) {
        EXPECT_EQ(read.error(), *c.failure);
      }
      co_return;
    }
    EXPECT_TRUE(read.has_value());
    if (!read)
      co_return;
    EXPECT_EQ(read->websocket_upgrade, c.bytes == kUpgrade);
    EXPECT_EQ(read->body, c.bytes == kUpgrade ? "" : "abc");
    EXPECT_TRUE(read->keep_alive);
    // Major and minor version as one number: 11 is HTTP/1.1, and 10 below is HTTP/1.0.
    EXPECT_EQ(read->version, 11u);
    EXPECT_EQ(read->header("HOST"), "h") << "names are found in any case";
  }(c));
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRequestTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

class HttpExchangeTest : public ::testing::Test {
protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
};

// Bytes of the second request that arrive with the first stay for the next read.
TEST_F(HttpExchangeTest, pipelined_requests_come_whole_and_in_order) {
  async::testing::block_on(runtime, []() -> asio::awaitable<void> {
    auto pair = co_await connected_pair();
    // One write carries both requests, and only the Content-Length of 2 tells that the body ends
    // at "ab" and GET starts the next request.
    co_await send(pair.client, "POST /one HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET /two "
                               "HTTP/1.0\r\nX-Note: a\r\nX-Note: b\r\n\r\n");
    auto first = co_await read_request(pair.server);
    // Has to use the same `Stream` as the first read, as that is where the surplus bytes are
    // found.
    auto second = co_await read_request(pair.server);
    EXPECT_TRUE(first && second);
    if (!first || !second)
      co_return;
    EXPECT_EQ(first->method, "POST");
    EXPECT_EQ(first->target, "/one");
    EXPECT_EQ(first->body, "ab");
    EXPECT_EQ(second->method, "GET");
    EXPECT_EQ(second->target, "/two");
    EXPECT_EQ(second->version, 10u);
    EXPECT_FALSE(second->keep_alive) << "HTTP/1.0 without keep-alive";
    EXPECT_EQ(second->header("x-note"), "a") << "the first of repeated fields";
    // Repeated fields are kept as separate entries, even though a lookup by name returns the
    // first.
    EXPECT_EQ(second->headers.size(), 2u);
  }());
}

TEST_F(HttpExchangeTest, a_response_that_ends_the_connection_says_so_and_has_its_length) {
  async::testing::block_on(runtime, []() -> asio::awaitable<void> {
    auto pair = co_await connected_pair();
    // The final false means the connection is not kept alive, which has to appear as "Connection:
    // close". Neither that field nor the length is in the header list; `write_response` adds them.
    const HttpResponse response{403, 11, {{"Content-Type", "text/plain"}}, "no", false};
    EXPECT_TRUE(co_await write_response(pair.server, response));
    // The client reads until the end of the stream, so without this shutdown its read would keep
    // waiting.
    pair.server.shutdown();
    std::string received;
    boost::system::error_code error;
    // End of stream is the expected outcome here; `redirect_error` stores it in `error` instead of
    // throwing.
    co_await asio::async_read(pair.client, asio::dynamic_buffer(received),
                              asio::redirect_error(asio::use_awaitable, error));
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 403 Forbidden\r\n")) << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("Content-Length: 2\r\n"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nno")) << received;
  }());
}

} // namespace
} // namespace kavro::net
