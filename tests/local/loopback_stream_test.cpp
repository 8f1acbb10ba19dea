// The loopback H.264 stream against a capture the test feeds itself, on a runtime of one thread,
// so that a burst of units reaches the stream's receiver before the stream reads any of them.
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/loopback_stream.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/local/local_context_fixture.hpp"
#include "tests/local/loopback_fixture.hpp"
#include "tests/support/descriptor_limit.hpp"
#include "tests/support/waiting.hpp"

#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kavro::local {
namespace {

using namespace testing;

class LoopbackStreamTest : public ::testing::Test {
public:
  void run(asio::awaitable<void> work) { async::testing::block_on(runtime, std::move(work)); }

  asio::awaitable<LoopbackStream> open_stream(LoopbackStreamSettings settings) {
    auto opened = co_await open_local_h264_stream(capture.runtime, kStreamSerial, settings);
    EXPECT_TRUE(opened) << opened.error().message;
    co_return std::move(*opened);
  }

  struct Streaming {
    LoopbackStream stream;
    Target target;
    std::unique_ptr<StreamClient> page;
  };
  // A stream of a capture that keeps `cached` (if any), with the page connected to it and, when
  // something is cached, that unit received as the first message.
  asio::awaitable<Streaming> stream_to_page(std::optional<host::EncodedAccessUnit> cached) {
    co_await capture.install(cached);
    const LoopbackStreamSettings settings;
    Streaming streaming;
    streaming.stream = co_await open_stream(settings);
    streaming.target = target_of(streaming.stream.url);
    streaming.page = std::make_unique<StreamClient>(co_await asio::this_coro::executor);
    EXPECT_EQ(co_await streaming.page->open(streaming.target.port, streaming.target.path), 101u);
    if (cached) {
      const auto first = co_await streaming.page->next();
      EXPECT_TRUE(first.binary);
      EXPECT_EQ(first.bytes, *cached->bytes);
    }
    co_return std::move(streaming);
  }

  // One thread: a burst sent without an await is queued whole before the stream reads.
  async::Runtime runtime{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  FedCapture capture;
};

// A raw client of the stream: it sends the page's upgrade request and reads bytes as they come.
class RawClient {
public:
  explicit RawClient(const asio::any_io_executor& executor) : socket_(executor) {}

  // Takes the socket's descriptor now, before connecting.
  void open() { socket_.open(asio::ip::tcp::v4()); }
  asio::awaitable<void> connect(std::uint16_t port) {
    co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                   asio::use_awaitable);
  }
  // Whether a connection is taken at all (the listener is open).
  static asio::awaitable<bool> port_open(std::uint16_t port) {
    asio::ip::tcp::socket probe(co_await asio::this_coro::executor);
    boost::system::error_code error;
    co_await probe.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                 asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }
  // The status line of the answer to the upgrade; the bytes after the answer's head are kept.
  asio::awaitable<std::string> upgrade(const Target& target) {
    const std::string request =
        "GET " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
        std::string(shell::kAppOrigin) + "\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
    const std::size_t head = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(received_), "\r\n\r\n", asio::use_awaitable);
    const std::string status = received_.substr(0, received_.find("\r\n"));
    received_.erase(0, head);
    co_return status;
  }
  asio::awaitable<void> send(const std::vector<std::uint8_t>& bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }
  // Everything until the server ends the connection.
  asio::awaitable<std::string> rest() {
    boost::system::error_code error;
    while (!error) {
      char piece[512];
      const std::size_t got = co_await socket_.async_read_some(
          asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
      received_.append(piece, got);
    }
    co_return std::exchange(received_, std::string());
  }

private:
  asio::ip::tcp::socket socket_;
  std::string received_;
};

TEST_F(LoopbackStreamTest, only_the_front_end_page_with_the_token_gets_the_stream_beside_others) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    const std::optional<host::EncodedAccessUnit> cached = stream_keyframe(1);
    co_await test.capture.install(cached);
    const LoopbackStreamSettings settings;
    auto stream = co_await test.open_stream(settings);
    const auto target = target_of(stream.url);
    EXPECT_TRUE(stream.url.starts_with("ws://127.0.0.1:"));
    EXPECT_EQ(target.path.size(), 1 + 2 * kLoopbackTokenBytes);
    const auto executor = co_await asio::this_coro::executor;
    struct Attempt {
      std::string path;
      std::optional<std::string> origin;
    };
    // A local process that connects first and stays silent holds up nobody.
    RawClient silent(executor);
    co_await silent.connect(target.port);
    const std::vector<Attempt> refused{
        {"/", std::string(shell::kAppOrigin)},
        {"/?" + target.path.substr(1), std::string(shell::kAppOrigin)},
        {target.path + "0", std::string(shell::kAppOrigin)},
        {target.path, std::string("http://127.0.0.1:8080")},
        {target.path, std::nullopt},
    };
    for (const auto& attempt : refused) {
      StreamClient stranger(executor);
      EXPECT_EQ(co_await stranger.open_as(target.port, attempt.path, attempt.origin,
                                          kavro::testing::kGenerousLimit),
                403u)
          << attempt.path;
    }
    // The refusals touched no capture and did not end the wait.
    EXPECT_EQ(test.capture.receivers(), 0u);
    StreamClient page(executor);
    EXPECT_EQ(co_await page.open(target.port, target.path), 101u);
    auto first = co_await page.next();
    EXPECT_TRUE(first.binary);
    EXPECT_EQ(first.bytes, *cached->bytes);
    EXPECT_EQ(test.capture.receivers(), 1u);
    EXPECT_EQ(co_await silent.rest(), "") << "the silent connection was answered, not closed";
  }(*this));
}

// The descriptors this process has open now.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// How many connections wait in the listen queue of the listener on 127.0.0.1:`port`, as the
// kernel's table shows it (for a listener, the receive queue is its accept queue).
std::optional<unsigned> waiting_to_be_accepted(std::uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    if (fields >> slot >> address >> remote >> state >> queues && address == local && state == "0A")
      return static_cast<unsigned>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return std::nullopt;
}

// Blocking connections to 127.0.0.1:`port` that send nothing; closed when it goes.
class SilentConnections {
public:
  SilentConnections() = default;
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;
  ~SilentConnections() {
    for (const int fd : fds_)
      ::close(fd);
  }
  // Descriptors taken now, connected later.
  void open(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      fds_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  // How many of them connected.
  std::size_t connect_all(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t connected = 0;
    for (const int fd : fds_) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        ++connected;
    }
    return connected;
  }

private:
  std::vector<int> fds_;
};

// Any local process may open connections for the whole window, and keep them silent: the server
// reads only so many at once, the oldest giving way, so they cost it a bounded number of
// descriptors, and the page that comes after all of them is served.
TEST_F(LoopbackStreamTest,
       thousands_of_silent_connections_cost_few_descriptors_and_hold_off_no_page) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    constexpr std::size_t kSilent = 2000;
    const std::optional<host::EncodedAccessUnit> cached = stream_keyframe(1);
    co_await test.capture.install(cached);
    // The runtime's and the blocking pool's own descriptors are made at their first use.
    co_await async::sleep(1ms);
    co_await async::run_blocking([] {});
    const std::size_t before = open_descriptors();
    {
      // The window outlasts the connecting on a loaded machine.
      auto stream = co_await test.open_stream(
          LoopbackStreamSettings{.client_wait = kavro::testing::kGenerousLimit});
      const auto target = target_of(stream.url);
      SilentConnections silent;
      silent.open(kSilent);
      const std::size_t connected = co_await async::run_blocking(
          [&silent, port = target.port] { return silent.connect_all(port); });
      EXPECT_EQ(connected, kSilent);
      // Once the server has taken every one of them from the listen queue...
      while (waiting_to_be_accepted(target.port).value_or(0) > 0)
        co_await async::sleep(1ms);
      // ...it holds its listener and a few of them, not one descriptor for each.
      EXPECT_LE(open_descriptors(), before + kSilent + 1 + kLoopbackScreenedConnections + 1);

      StreamClient page(co_await asio::this_coro::executor);
      EXPECT_EQ(co_await page.open(target.port, target.path), 101u);
      auto first = co_await page.next();
      EXPECT_TRUE(first.binary);
      EXPECT_EQ(first.bytes, *cached->bytes);
      co_await test.capture.end();
      EXPECT_EQ((co_await page.next()).close, std::optional<std::uint16_t>(kNoCloseCode));
      EXPECT_TRUE((co_await stream.task.join()).has_value());
    }
    // The last connections are closed as their tasks unwind.
    for (auto waited = 0ms; open_descriptors() != before && waited < kavro::testing::kHang;
         waited += 1ms)
      co_await async::sleep(1ms);
    EXPECT_EQ(open_descriptors(), before);
  }(*this));
}

// An accept that finds no descriptor free does not close the listener: the connections taken
// give way one by one, and the page's, which came last, is served.
TEST_F(LoopbackStreamTest, an_accept_without_a_free_descriptor_leaves_the_listener_open) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    const std::optional<host::EncodedAccessUnit> cached = stream_keyframe(1);
    co_await test.capture.install(cached);
    auto stream = co_await test.open_stream(
        LoopbackStreamSettings{.client_wait = kavro::testing::kGenerousLimit});
    const auto target = target_of(stream.url);
    // Every descriptor the test's own side needs is taken before the limit comes down.
    SilentConnections silent;
    silent.open(40);
    RawClient page(co_await asio::this_coro::executor);
    page.open();
    std::string status;
    {
      // Room for four connections of the server's: the fifth accept finds none.
      kavro::testing::DescriptorLimit limit(4);
      EXPECT_TRUE(limit.lowered());
      EXPECT_EQ(silent.connect_all(target.port), 40u);
      co_await page.connect(target.port);
      status = co_await page.upgrade(target);
    }
    EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    co_await test.capture.until_subscribed();
    co_await test.capture.end();
    EXPECT_TRUE((co_await stream.task.join()).has_value());
  }(*this));
}

// A client that connected within the window is served when its upgrade request comes after the
// window, so long as it comes within its own wait; the capture is touched only then.
TEST_F(LoopbackStreamTest, a_client_of_the_window_that_upgrades_after_it_is_served) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    constexpr auto kWindow = 200ms;
    co_await test.capture.install(std::nullopt);
    // The connection's own wait is far beyond the lateness below, however busy the machine.
    auto stream = co_await test.open_stream(LoopbackStreamSettings{
        .client_wait = kWindow, .request_wait = kavro::testing::kGenerousLimit});
    const auto target = target_of(stream.url);
    RawClient late(co_await asio::this_coro::executor);
    co_await late.connect(target.port);
    // The window has passed once nobody else is taken.
    while (co_await RawClient::port_open(target.port))
      co_await async::sleep(10ms);
    // The lateness under test: ten windows after the window closed.
    co_await async::sleep(10 * kWindow);
    EXPECT_EQ(test.capture.receivers(), 0u);
    EXPECT_EQ(co_await late.upgrade(target), "HTTP/1.1 101 Switching Protocols");
    co_await test.capture.until_subscribed();
    co_await test.capture.end();
    EXPECT_TRUE((co_await stream.task.join()).has_value());
  }(*this));
}

// A connection of the window that never sends its request is dropped at the end of its own
// wait, and the server ends with it.
TEST_F(LoopbackStreamTest, a_silent_connection_of_the_window_is_dropped_after_its_wait) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    co_await test.capture.install(std::nullopt);
    auto stream = co_await test.open_stream(
        LoopbackStreamSettings{.client_wait = 100ms, .request_wait = 300ms});
    RawClient silent(co_await asio::this_coro::executor);
    co_await silent.connect(target_of(stream.url).port);
    EXPECT_EQ(co_await silent.rest(), "");
    EXPECT_TRUE((co_await stream.task.join()).has_value());
    EXPECT_EQ(test.capture.receivers(), 0u);
  }(*this));
}

TEST_F(LoopbackStreamTest, sends_the_cached_keyframe_then_live_units_from_a_live_keyframe) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    auto [stream, target, page] = co_await test.stream_to_page(stream_keyframe(1));
    // The cached keyframe does not end the wait for a live one.
    test.capture.send(stream_delta(2));
    test.capture.send(stream_delta(3));
    test.capture.send(stream_keyframe(4));
    test.capture.send(stream_delta(5));
    auto live = co_await page->next();
    EXPECT_EQ(live.bytes, *stream_keyframe(4).bytes);
    EXPECT_EQ(tag_of(co_await page->next()), 5);
    // More than the broadcast keeps: the stream lags and resumes at the next keyframe.
    for (std::uint8_t tag = 10; tag < 22; ++tag)
      test.capture.send(stream_delta(tag));
    test.capture.send(stream_keyframe(30));
    test.capture.send(stream_delta(31));
    EXPECT_EQ(tag_of(co_await page->next()), 30);
    EXPECT_EQ(tag_of(co_await page->next()), 31);
  }(*this));
}

TEST_F(LoopbackStreamTest, without_a_cached_keyframe_the_first_message_is_a_live_keyframe) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    auto [stream, target, page] = co_await test.stream_to_page(std::nullopt);
    co_await test.capture.until_subscribed();
    test.capture.send(stream_delta(2));
    test.capture.send(stream_keyframe(3));
    test.capture.send(stream_delta(4));
    EXPECT_EQ(tag_of(co_await page->next()), 3);
    EXPECT_EQ(tag_of(co_await page->next()), 4);
  }(*this));
}

TEST_F(LoopbackStreamTest, the_capture_end_closes_the_stream_with_an_empty_close) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    auto [stream, target, page] = co_await test.stream_to_page(stream_keyframe(1));
    co_await test.capture.end();
    auto end = co_await page->next();
    EXPECT_EQ(end.close, std::optional<std::uint16_t>(kNoCloseCode));
    EXPECT_TRUE((co_await stream.task.join()).has_value());
  }(*this));
}

TEST_F(LoopbackStreamTest, a_client_close_ends_the_stream_but_not_the_capture) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    auto [stream, target, page] = co_await test.stream_to_page(stream_keyframe(1));
    // A ping and a message of the client change nothing.
    const auto pinged = co_await page->socket().ping();
    EXPECT_TRUE(pinged) << pinged.error().message;
    const auto written = co_await page->socket().write_text("hello");
    EXPECT_TRUE(written) << written.error().message;
    test.capture.send(stream_keyframe(2));
    EXPECT_EQ(tag_of(co_await page->next()), 2);
    // The server answers the client's Close with its own and drops the connection.
    const auto closed = co_await page->socket().close(kNormalClose);
    EXPECT_TRUE(closed) << closed.error().message;
    EXPECT_TRUE((co_await stream.task.join()).has_value());
    EXPECT_TRUE(co_await test.capture.listed());
  }(*this));
}

TEST_F(LoopbackStreamTest, a_client_close_is_answered_with_one_close_without_a_code) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    co_await test.capture.install(std::nullopt);
    const LoopbackStreamSettings settings;
    auto stream = co_await test.open_stream(settings);
    const auto target = target_of(stream.url);
    const std::string switching = "HTTP/1.1 101 Switching Protocols";
    // Masked, as a client's frames are: a ping "hi", then a Close with the code 1000.
    const std::vector<std::uint8_t> ping{0x89, 0x82, 0x01,       0x02,
                                         0x03, 0x04, 'h' ^ 0x01, 'i' ^ 0x02};
    const std::vector<std::uint8_t> close{0x88, 0x82, 0x01,        0x02,
                                          0x03, 0x04, 0x03 ^ 0x01, 0xE8 ^ 0x02};
    // The pong, then one Close without a code, and nothing after it.
    const std::string answer("\x8A\x02hi\x88\x00", 6);
    RawClient client(co_await asio::this_coro::executor);
    co_await client.connect(target.port);
    EXPECT_EQ(co_await client.upgrade(target), switching);
    co_await test.capture.until_subscribed();
    co_await client.send(ping);
    co_await client.send(close);
    EXPECT_EQ(co_await client.rest(), answer);
    EXPECT_TRUE((co_await stream.task.join()).has_value());
    EXPECT_TRUE(co_await test.capture.listed());
  }(*this));
}

TEST_F(LoopbackStreamTest, a_second_client_gets_no_handshake) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    auto [stream, target, page] = co_await test.stream_to_page(stream_keyframe(1));
    StreamClient second(co_await asio::this_coro::executor);
    const std::optional<std::string> origin(std::in_place, shell::kAppOrigin);
    EXPECT_EQ(co_await second.open_as(target.port, target.path, origin, 300ms), 0u);
    // The first client streams on.
    test.capture.send(stream_keyframe(2));
    EXPECT_EQ(tag_of(co_await page->next()), 2);
  }(*this));
}

TEST_F(LoopbackStreamTest, no_client_within_the_window_ends_the_server_and_closes_the_port) {
  run([](LoopbackStreamTest& test) -> asio::awaitable<void> {
    const std::optional<host::EncodedAccessUnit> cached = stream_keyframe(1);
    co_await test.capture.install(cached);
    const LoopbackStreamSettings settings{.client_wait = 150ms};
    auto stream = co_await test.open_stream(settings);
    const auto target = target_of(stream.url);
    EXPECT_TRUE((co_await stream.task.join()).has_value());
    EXPECT_EQ(test.capture.receivers(), 0u);
    StreamClient late(co_await asio::this_coro::executor);
    EXPECT_EQ(co_await late.open(target.port, target.path), 0u);
  }(*this));
}

TEST(LocalStreamCommands, refuse_a_phone_that_is_not_mapped_before_binding_or_answering) {
  const LocalContext local = testing::test_local_context();
  auto stream = async::testing::block_on(
      async::default_runtime(), local_h264_stream(local, "nobody", LoopbackStreamSettings{}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, kNoUsbDataConnection);
}

} // namespace
} // namespace kavro::local
