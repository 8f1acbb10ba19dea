// The reader of device messages over a real loopback connection, its channels and its reasons.
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "mirror/device_messages.hpp"
#include "tests/core/async/support.hpp"
#include "tests/mirror/unit/device_message_wire.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::testing::AsyncTest;
using testing::ack_message;
using testing::bytes;
using testing::clipboard_message;
using testing::WireBytes;

// A connected pair on loopback: the phone's end, which the test writes, and the host's, which
// the reader reads.
struct Pair {
  tcp::socket phone;
  tcp::socket host;
};

asio::awaitable<Pair> connected_pair() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket host(executor);
  co_await host.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket phone = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::move(phone), std::move(host)};
}

// A reader over a fresh connection with the session's ends of its channels.
struct Reader {
  tcp::socket phone;
  ClipboardSender clipboard;
  ClipboardReceiver subscriber;
  AckReceiver acks;
  ReaderStatusReceiver status;
  async::AbortOnDrop<void> task;

  asio::awaitable<void> send(const WireBytes& data) {
    co_await asio::async_write(phone, asio::buffer(data), asio::use_awaitable);
  }
  // Waits for the reader's reason.
  asio::awaitable<std::string> stopped() {
    while (!status.borrow()->has_value()) {
      auto changed = co_await status.changed();
      if (!changed)
        break;
    }
    co_return status.borrow()->value_or("");
  }
};

asio::awaitable<Reader> start_reader() {
  auto pair = co_await connected_pair();
  auto [clipboard, subscriber] =
      async::broadcast::channel<std::string>(kClipboardBroadcastCapacity);
  auto [ack_sender, acks] = async::watch::channel<LatestAck>(std::nullopt);
  auto [status_sender, status] = async::watch::channel<ReaderStatus>(std::nullopt);
  auto task = async::spawn(async::Runtime::of(co_await asio::this_coro::executor),
                           read_device_messages(std::move(pair.host), clipboard,
                                                std::move(ack_sender), std::move(status_sender)));
  co_return Reader{std::move(pair.phone), std::move(clipboard), std::move(subscriber),
                   std::move(acks),       std::move(status),    std::move(task)};
}

class device_messages : public AsyncTest {};

TEST_F(device_messages, stop_reasons_name_the_failing_step) {
  struct Case {
    const char* name;
    WireBytes sent;
    bool close_after;
    const char* reason;
  };
  const Case cases[] = {
      {"end between messages", clipboard_message("abc"), true, "read-message-type:early eof"},
      {"end inside a length", bytes({0, 0, 0}), true, "read-clipboard-length:early eof"},
      {"end inside a text", bytes({0, 0, 0, 0, 5, 'a', 'b'}), true,
       "read-clipboard-text:early eof"},
      {"end inside an acknowledgement", bytes({1, 0, 0, 0}), true, "read-clipboard-ack:early eof"},
      {"announced 262145 bytes", bytes({0, 0, 4, 0, 1}), false, "clipboard-too-large"},
      {"invalid UTF-8", bytes({0, 0, 0, 0, 2, 0xC3, 0x28}), false, "clipboard-invalid-utf8"},
      {"unknown type", bytes({2}), false, "unknown-device-message:2"},
      {"unknown type 255", bytes({255}), false, "unknown-device-message:255"},
  };
  for (const auto& c : cases) {
    const std::string reason = run([](const Case& c) -> asio::awaitable<std::string> {
      auto reader = co_await start_reader();
      co_await reader.send(c.sent);
      if (c.close_after)
        reader.phone.shutdown(tcp::socket::shutdown_send);
      co_return co_await reader.stopped();
    }(c));
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST_F(device_messages, clipboard_texts_reach_subscribers_in_order) {
  run([]() -> asio::awaitable<void> {
    auto reader = co_await start_reader();
    const std::string large(kMaxDeviceClipboardBytes, 'z');
    co_await reader.send(clipboard_message("abc") + clipboard_message("") +
                         clipboard_message(large));
    EXPECT_EQ(co_await reader.subscriber.recv(), "abc");
    EXPECT_EQ(co_await reader.subscriber.recv(), "");
    EXPECT_EQ(co_await reader.subscriber.recv(), large);
    // The reader still reads after texts with nobody listening.
    EXPECT_FALSE(reader.status.borrow()->has_value());
  }());
}

TEST_F(device_messages, slow_subscriber_is_told_how_many_texts_it_missed) {
  run([]() -> asio::awaitable<void> {
    auto reader = co_await start_reader();
    auto fast = reader.clipboard.subscribe();
    // Two batches of ten, each read before the next is sent: the fast subscriber never holds more
    // than the channel keeps, while the other one falls twenty behind.
    for (int batch = 0; batch < 2; ++batch) {
      WireBytes ten;
      for (int i = batch * 10; i < batch * 10 + 10; ++i)
        ten += clipboard_message("t" + std::to_string(i));
      co_await reader.send(ten);
      for (int i = batch * 10; i < batch * 10 + 10; ++i)
        EXPECT_EQ(co_await fast.recv(), "t" + std::to_string(i));
    }

    auto lagged = co_await reader.subscriber.recv();
    EXPECT_FALSE(lagged);
    if (lagged)
      co_return;
    EXPECT_EQ(lagged.error(), async::broadcast::RecvError::lagged(4));
    for (int i = 4; i < 20; ++i)
      EXPECT_EQ(co_await reader.subscriber.recv(), "t" + std::to_string(i));
  }());
}

TEST_F(device_messages, ack_wait_skips_other_numbers) {
  run([]() -> asio::awaitable<void> {
    auto reader = co_await start_reader();
    // The second 42 written out byte by byte as a check of the layout.
    co_await reader.send(ack_message(41) + ack_message(42) +
                         std::string("\x01\0\0\0\0\0\0\0\x2A", 9));
    EXPECT_TRUE(co_await wait_for_clipboard_ack(reader.acks, 42));
    // 43 never comes: the wait goes on until something bounds it.
    auto bounded = co_await async::timeout(std::chrono::milliseconds(100),
                                           wait_for_clipboard_ack(reader.acks, 43));
    EXPECT_FALSE(bounded);
    // The skipped numbers leave 42 as the latest one.
    EXPECT_EQ(*reader.acks.borrow(), LatestAck(42));
  }());
}

TEST_F(device_messages, acknowledgement_flood_keeps_only_the_latest_number) {
  run([]() -> asio::awaitable<void> {
    auto reader = co_await start_reader();
    constexpr std::uint64_t kOwn = 7;
    constexpr std::uint64_t kFirstOther = 1000;
    constexpr int kFlood = 20000;
    // A set's wait begins before the flood; its own number comes last, then a text that shows
    // the reader has taken everything before it.
    AckReceiver set_acks = reader.acks;
    async::AbortOnDrop<Status> set =
        async::spawn(async::Runtime::of(co_await asio::this_coro::executor),
                     wait_for_clipboard_ack(set_acks, kOwn));
    WireBytes flood;
    for (int i = 0; i < kFlood; ++i)
      flood += ack_message(kFirstOther + static_cast<std::uint64_t>(i));
    co_await reader.send(flood + ack_message(kOwn) + clipboard_message("after"));
    EXPECT_EQ(co_await reader.subscriber.recv(), "after");

    auto seen = co_await set.join();
    EXPECT_TRUE(seen && *seen) << "the waiting set saw its acknowledgement";
    EXPECT_EQ(*reader.acks.borrow(), LatestAck(kOwn));
    // A wait that begins after its acknowledgement came ends at once.
    EXPECT_TRUE(co_await wait_for_clipboard_ack(reader.acks, kOwn));
    // Nothing of the flood is held: a wait for one of its numbers finds none of them.
    auto earlier = co_await async::timeout(std::chrono::milliseconds(50),
                                           wait_for_clipboard_ack(reader.acks, kFirstOther));
    EXPECT_FALSE(earlier);
    EXPECT_FALSE(reader.status.borrow()->has_value());
  }());
}

TEST_F(device_messages, after_the_reader_stops_waiters_see_the_channel_closed) {
  run([]() -> asio::awaitable<void> {
    auto reader = co_await start_reader();
    co_await reader.send(ack_message(7));
    reader.phone.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await reader.stopped(), "read-message-type:early eof");
    // Queued numbers are still used up first.
    EXPECT_TRUE(co_await wait_for_clipboard_ack(reader.acks, 7));
    const auto closed = co_await wait_for_clipboard_ack(reader.acks, 8);
    EXPECT_FALSE(closed);
    if (closed)
      co_return;
    EXPECT_EQ(closed.error().message, "clipboard acknowledgement channel closed");

    // The session still holds its broadcast sender: a new subscriber sees nothing, not closed.
    auto late = reader.clipboard.subscribe();
    EXPECT_FALSE(late.poll());
    reader.clipboard = ClipboardSender();
    auto ended = co_await late.recv();
    EXPECT_FALSE(ended);
    if (ended)
      co_return;
    EXPECT_EQ(ended.error(), async::broadcast::RecvError::closed());
  }());
}

TEST_F(device_messages, cancelled_reader_publishes_no_reason) {
  run([]() -> asio::awaitable<void> {
    auto reader = co_await start_reader();
    reader.task.abort();
    co_await reader.task.join();
    EXPECT_FALSE(reader.status.borrow()->has_value());
    // Its ends are gone all the same.
    const auto closed = co_await wait_for_clipboard_ack(reader.acks, 1);
    EXPECT_FALSE(closed);
  }());
}

} // namespace
} // namespace kavro::mirror
