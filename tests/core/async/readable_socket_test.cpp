#include "core/async/mpsc.hpp"
#include "core/async/readable_socket.hpp"
#include "core/async/select.hpp"
#include "tests/core/async/support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

namespace kavro::async {
namespace {

using namespace testing;
using tcp = asio::ip::tcp;

asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopback_socket_pair() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto served = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair<tcp::socket, tcp::socket>(std::move(client), std::move(served));
}

// Each select's winner: 0 the socket, 1 the channel.
asio::awaitable<std::vector<std::size_t>> readable_socket_rounds() {
  auto [reading, peer] = co_await loopback_socket_pair();
  ReadableSocket readable(reading);
  auto [to_channel, channel] = mpsc::unbounded_channel<int>();
  std::vector<std::size_t> winners;
  // Nothing to read: the channel wins, and the socket's wait may stay armed.
  to_channel.send(1);
  winners.push_back((co_await select(readable, channel)).index());
  // A byte arrives: the socket wins, whether its wait was armed in the round it lost or now.
  co_await asio::async_write(peer, asio::buffer("x", 1), asio::use_awaitable);
  winners.push_back((co_await select(readable, channel)).index());
  // Read, the socket is not readable any more: the readiness was taken, not kept.
  char byte = 0;
  reading.read_some(asio::buffer(&byte, 1));
  to_channel.send(2);
  winners.push_back((co_await select(readable, channel)).index());
  // The stream's end counts as readable: the read that follows tells it.
  peer.close();
  winners.push_back((co_await select(readable, channel)).index());
  co_return winners;
}

TEST_F(AsyncTest, readable_socket_wins_a_select_once_per_readiness) {
  EXPECT_EQ(run(readable_socket_rounds()), (std::vector<std::size_t>{1, 0, 1, 0}));
}

} // namespace
} // namespace kavro::async
