/*
 * Checks a two-phone shard against a real Chromium. The page's offer reaches the host through the
 * local page server, the host's answer goes back the same way, and a streaming thread then feeds
 * both phones' tracks until the host is destroyed. The test itself only waits for the page's
 * report and judges it.
 */
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/webrtc/browser/browser_support.hpp"
#include "tests/webrtc/browser/page_pings.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_channels.hpp"
#include "webrtc/shard_peer.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace kavro::webrtc {
namespace {

using namespace testing;

// The shard host side: answers the page's offer for two phones, then streams the same test
// picture to both and answers a "ping" on the control channel with a "pong" on the file channel.
class ShardHost {
public:
  explicit ShardHost(async::Runtime& runtime) : runtime_(runtime) {}
  // The streaming thread must be joined before the peer is closed, since it writes to that peer.
  // Without an accepted offer there is neither thread nor peer, and both steps are skipped.
  ~ShardHost() {
    streaming_ = false;
    if (streamer_.joinable())
      streamer_.join();
    if (shard_)
      block(close_shard_peer(*shard_));
  }

  std::string answer(const std::string& offer) {
    auto accepted = block(accept_shard_offer(offer, {"phone-a", "phone-b"}, {}, kTestGathering));
    if (!accepted)
      return "{}";
    shard_ = accepted->peer;
    async::spawn(runtime_, answer_page_pings(shard_));
    // Started only once shard_ is set, because the thread dereferences it without a check.
    streamer_ = std::thread([this] { stream(); });
    return accepted->answer_sdp;
  }

private:
  template <class T> T block(boost::asio::awaitable<T> work) {
    return async::testing::block_on(runtime_, std::move(work));
  }

  void stream() {
    auto units = peers::make_h264_access_units(30);
    std::vector<SampleBytes> samples;
    for (auto& unit : units)
      samples.push_back(std::make_shared<const std::vector<std::uint8_t>>(unit));
    // The samples repeat: with 30 of them, frame 30 sends sample 0 again. The empty check also
    // keeps the modulo from dividing by zero.
    for (std::size_t frame = 0; streaming_ && !samples.empty(); ++frame) {
      for (const char* phone : {"phone-a", "phone-b"}) {
        block(write_shard_video_sample(*shard_, phone, samples[frame % samples.size()], 33ms));
      }
      std::this_thread::sleep_for(33ms);
    }
  }

  async::Runtime& runtime_;
  std::shared_ptr<ShardPeer> shard_;
  std::atomic<bool> streaming_{true};
  std::thread streamer_;
};

class ChromiumViewer : public TransportTest {};

TEST_F(ChromiumViewer, decodes_both_tracks_of_a_two_phone_shard_and_round_trips_data) {
  // Declared before the visit, so it is destroyed after the browser and the page server whose
  // callback refers to it.
  ShardHost host(runtime_);
  ShardViewerVisit visit([&](const std::string& offer) { return host.answer(offer); });
  ASSERT_TRUE(visit.started());
  const auto report = visit.wait_report(kHang);
  ASSERT_TRUE(report) << "the page reported nothing";
  EXPECT_TRUE(decoded_both_tracks(*report, R"(["phone-a","phone-b"])"));
}

} // namespace
} // namespace kavro::webrtc
