// The HTTP client against a server on loopback that answers with heads of every size: a reply's
// header is taken up to 100 fields and 64 KiB over all its heads, and past that the transfer
// fails as too large rather than hold whatever the server sends.
#include "core/http/session.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kLength = "Content-Length: 2\r\n";

// A whole reply whose header has `fields` fields (Content-Length among them).
std::string reply_with_fields(std::size_t fields) {
  std::string reply(kStatusLine);
  for (std::size_t i = 1; i < fields; ++i)
    reply += "X-Field-" + std::to_string(i) + ": v\r\n";
  return reply + std::string(kLength) + "\r\nok";
}

// A whole reply whose head (status line to the blank line) is `bytes` long.
std::string reply_of_head_bytes(std::size_t bytes) {
  const std::string fixed = std::string(kStatusLine) + std::string(kLength) + "X-Big: \r\n\r\n";
  return std::string(kStatusLine) + std::string(kLength) +
         "X-Big: " + std::string(bytes - fixed.size(), 'a') + "\r\n\r\nok";
}

// Answers one request with `reply`, then closes.
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string reply) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ignored;
  std::string request;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ignored));
  co_await asio::async_write(socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ignored));
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

struct Outcome {
  std::optional<TransferError> error;
  std::size_t headers = 0;
  std::string body;
};

asio::awaitable<Outcome> fetch(std::string reply) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(executor, answer_once(acceptor, std::move(reply)), asio::detached);

  Session session(executor);
  TransferOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  options.pinning.admitted = {*url::parse_ip_literal("127.0.0.1")};
  options.proxy = "";
  auto response = co_await session.send(std::move(options));
  Outcome outcome;
  if (!response) {
    outcome.error = response.error();
    co_return outcome;
  }
  outcome.headers = response->headers().size();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      outcome.error = chunk.error();
      co_return outcome;
    }
    if (!*chunk)
      co_return outcome;
    outcome.body += **chunk;
  }
}

TEST(HttpSessionHeader, is_taken_up_to_its_bounds_and_fails_the_transfer_past_them) {
  struct Case {
    const char* name;
    std::string reply;
    bool too_large;
  };
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  std::string interim;
  while (interim.size() <= kMaxReplyHeaderBytes)
    interim += processing;
  const Case cases[] = {
      {"100 fields", reply_with_fields(kMaxReplyHeaderFields), false},
      {"101 fields", reply_with_fields(kMaxReplyHeaderFields + 1), true},
      {"a head of 64 KiB", reply_of_head_bytes(kMaxReplyHeaderBytes), false},
      {"a head of a byte more", reply_of_head_bytes(kMaxReplyHeaderBytes + 1), true},
      // Each interim head is small; together they pass the bound.
      {"interim heads over 64 KiB", interim + reply_with_fields(1), true},
  };
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = async::testing::block_on(runtime, fetch(c.reply));
    if (c.too_large) {
      EXPECT_EQ(outcome.error, TransferError::header_too_large);
      continue;
    }
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.body, "ok");
    EXPECT_GE(outcome.headers, 1u);
  }
}

// Takes one request and answers nothing, until the client goes.
asio::awaitable<void> answer_nothing(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ended;
  std::string request;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ended));
  char rest = 0;
  co_await socket.async_read_some(asio::buffer(&rest, 1),
                                  asio::redirect_error(asio::use_awaitable, ended));
}

asio::awaitable<std::optional<TransferError>>
send_to_silent_server(std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(executor, answer_nothing(acceptor), asio::detached);
  Session session(executor);
  TransferOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  options.pinning.admitted = {*url::parse_ip_literal("127.0.0.1")};
  options.proxy = "";
  options.total_timeout = limit;
  auto response = co_await session.send(std::move(options));
  if (response)
    co_return std::nullopt;
  co_return response.error();
}

// A limit that has run out by the time the transfer starts is still a limit: curl, which takes 0
// for no limit at all, is never handed one, so a server that answers nothing cannot hold the
// transfer for ever.
TEST(HttpSessionLimits, a_limit_that_has_run_out_ends_the_transfer_against_a_silent_server) {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  for (const auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5),
                           std::chrono::milliseconds(1)}) {
    SCOPED_TRACE(limit.count());
    EXPECT_EQ(async::testing::block_on(runtime, send_to_silent_server(limit)),
              std::optional<TransferError>(TransferError::timed_out));
  }
}

} // namespace
} // namespace kavro::http
