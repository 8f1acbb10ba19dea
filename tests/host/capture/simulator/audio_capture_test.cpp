// A phone's audio capture against the simulated phone: its attempts, the frames it accepts and
// its end.
#include "host/capture/audio_capture.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/peers/phonesim/scrcpy_control.hpp"

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

// Builds the 12 bytes before a payload: 8 of flags, then 4 of length, both with the highest byte
// first. A length of 262144 (0x40000) becomes 00 04 00 00.
std::string frame_header(std::uint64_t flags, std::uint32_t length) {
  std::string header;
  for (int shift = 56; shift >= 0; shift -= 8)
    header.push_back(static_cast<char>((flags >> shift) & 0xFF));
  for (int shift = 24; shift >= 0; shift -= 8)
    header.push_back(static_cast<char>((length >> shift) & 0xFF));
  return header;
}

// The header states the payload's true length; cases that need a false or unfinished one call
// frame_header directly.
std::string frame(std::uint64_t flags, std::size_t length, char fill = 'o') {
  return frame_header(flags, static_cast<std::uint32_t>(length)) + std::string(length, fill);
}

class audio_capture : public CaptureSimulator {
public:
  // The payload sizes the capture published until its broadcast closed.
  std::vector<std::size_t> published() {
    // The fixture is passed as a parameter, which lives in the coroutine's frame, so the coroutine
    // does not depend on the lambda object. Receive errors other than closed are passed over, and
    // the loop ends only when the capture closes its broadcast.
    return run([](audio_capture& test) -> asio::awaitable<std::vector<std::size_t>> {
      auto receiver = co_await subscribe_audio_capture(test.runtime(), test.serial);
      std::vector<std::size_t> sizes;
      for (;;) {
        auto packet = co_await receiver.recv();
        if (packet)
          sizes.push_back((*packet)->size());
        else if (packet.error().kind() == async::broadcast::RecvError::Kind::closed)
          break;
      }
      co_return sizes;
    }(*this));
  }
  // Reads the map under its own lock, because capture tasks change it on another runtime.
  std::size_t entries() {
    return run([](HostRuntime runtime) -> asio::awaitable<std::size_t> {
      auto guard = co_await runtime.audio_captures->lock.lock();
      co_return runtime.audio_captures->entries.size();
    }(runtime()));
  }
};

TEST_F(audio_capture, publishes_packets_and_ends_at_a_false_length_or_the_stream_end) {
  // The top bit of the flags, so such a header begins with the byte 0x80.
  constexpr std::uint64_t kConfig = std::uint64_t{1} << 63;
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::vector<std::size_t> published;
  };
  // 262144 is the largest length accepted: 262145 ends the capture, and so does 0, even on a
  // configuration frame. A header cut after 5 of its 12 bytes, or a payload cut after 3 of its 6,
  // publishes nothing, while the packets before it still count.
  const std::vector<Case> cases{
      {"largest packet, then length 0",
       {frame(0, 262144), frame(0, 3), frame_header(0, 0)},
       {262144, 3}},
      {"length 262145", {frame(0, 5), frame_header(0, 262145) + "xx"}, {5}},
      {"configuration frames are dropped",
       {frame(kConfig, 7), frame(0, 4), frame(kConfig, 9)},
       {4}},
      {"a configuration frame of false length", {frame(0, 4), frame_header(kConfig, 0)}, {4}},
      {"ends between frames", {frame(0, 4), frame(0, 6)}, {4, 6}},
      {"ends inside a header", {frame(0, 4), frame_header(0, 6).substr(0, 5)}, {4}},
      {"ends inside a payload", {frame(0, 4), frame_header(0, 6) + "abc"}, {4}},
  };
  for (const auto& c : cases) {
    server->configure([&](phonesim::scrcpy::ServerConfig& config) {
      config.audio_frames = c.frames;
      config.audio_packets.clear();
      config.audio_close_after = true;
    });
    EXPECT_EQ(published(), c.published) << c.name;
    // The next case subscribes to the same serial, and a subscriber joins a capture that is still
    // registered. The old entry must therefore be gone first.
    EXPECT_TRUE(async::testing::eventually([&] { return entries() == 0; })) << c.name;
    EXPECT_TRUE(forwards_become_empty()) << c.name;
  }
  // The launch as the phone read it.
  const auto words = launch_line_on_phone();
  // The first six words are left out; the rest must match in number and order, so an option added
  // to or moved in the launch fails here.
  const std::vector<std::string> tail(words.begin() + 6, words.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "log_level=warn", "tunnel_forward=true", "video=false", "audio=true",
                      "audio_codec=opus", "audio_bit_rate=64000", "control=false", "cleanup=false",
                      "send_device_meta=false", "send_dummy_byte=false", "send_codec_meta=false",
                      "send_frame_meta=true"}));
}

TEST_F(audio_capture, gives_up_after_three_attempts) {
  server->configure([](auto& config) { config.exit_at_once = true; });
  // adb takes the tunnel's connection and closes it, as it does before a server listens: an
  // attempt on a server that exited at once ends at its readiness limit.
  settings.audio_ready_timeout = 1500ms;
  ::testing::internal::CaptureStderr();
  // The subscription itself succeeds; the failure shows as a broadcast that closes without a
  // packet.
  EXPECT_TRUE(published().empty());
  const auto text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("Android audio capture attempt 1 failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("Android audio capture attempt 2 failed: "), std::string::npos) << text;
  // The third failure writes no such line, so the launch count below is what proves that a third
  // attempt was made.
  EXPECT_EQ(text.find("Android audio capture attempt 3"), std::string::npos) << text;
  std::size_t audio_launches = 0;
  // Adds one for each launch that carries the audio_codec option, so launches without it are not
  // counted.
  for (const auto& launch : server->record().launches)
    audio_launches += launch.options.count("audio_codec");
  EXPECT_EQ(audio_launches, 3u);
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(forwards_become_empty());
}

TEST_F(audio_capture, ends_when_the_last_subscriber_leaves) {
  server->configure([](auto& config) { config.audio_loop = true; });
  // Both receivers are locals of this coroutine and leave when it returns. Each takes a packet
  // first, so the capture is known to be running by then.
  run([](audio_capture& test) -> asio::awaitable<void> {
    auto first = co_await subscribe_audio_capture(test.runtime(), test.serial);
    auto second = co_await subscribe_audio_capture(test.runtime(), test.serial);
    EXPECT_TRUE(co_await first.recv());
    EXPECT_TRUE(co_await second.recv());
  }(*this));
  EXPECT_TRUE(async::testing::eventually([&] { return entries() == 0; }));
  EXPECT_TRUE(async::testing::eventually([&] { return server->record().running == 0; }));
  EXPECT_TRUE(forwards_become_empty());
  std::size_t audio_launches = 0;
  for (const auto& launch : server->record().launches)
    audio_launches += launch.options.count("audio_codec");
  // One launch for two subscribers: the second joined the capture that the first had started.
  EXPECT_EQ(audio_launches, 1u);
}

} // namespace
} // namespace kavro::host::testing
