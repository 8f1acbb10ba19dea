// The loopback H.264 stream against a capture the test feeds itself, on a runtime of one thread,
// so that a burst of units reaches the stream's receiver before the stream reads any of them.
#include "core/async/support.hpp"
#include "core/async/task.hpp"
#include "local/device_lookup.hpp"
#include "local/loopback_fixture.hpp"
#include "local/loopback_stream.hpp"
#include "support/waiting.hpp"

#include <gtest/gtest.h>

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

TEST_F(LoopbackStreamTest, only_the_front_end_page_with_the_token_gets_the_stream) {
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
  auto stream = async::testing::block_on(async::default_runtime(),
                                         local_h264_stream("nobody", LoopbackStreamSettings{}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, kNoUsbDataConnection);
}

} // namespace
} // namespace kavro::local
