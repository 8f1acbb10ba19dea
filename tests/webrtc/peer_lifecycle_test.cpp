#include "tests/support/waiting.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/shard_peer.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <thread>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
    ++count;
  return count;
}

std::size_t threads() {
  return entries("/proc/self/task");
}
std::size_t descriptors() {
  return entries("/proc/self/fd");
}

class PeerLifecycle : public TransportTest {
protected:
  // One shard peer answered; every `connect_every`-th is answered for a viewer of its own and
  // connected, the others answer one offer made once. Half are closed explicitly, the other half
  // just dropped.
  void open_and_close(std::size_t index, std::size_t connect_every) {
    const bool connect = index % connect_every == 0;
    std::optional<ViewerPeer> viewer;
    if (connect || offer_.empty()) {
      viewer.emplace(ViewerOptions{.video_sections = 1, .channels = {"zelt-shard-control-v1"}});
    }
    const std::string offer = viewer ? viewer->make_offer() : offer_;
    if (offer_.empty())
      offer_ = offer;
    auto accepted = run(accept_shard_offer(offer, {"phone-a"}, {}, kTestGathering));
    ASSERT_TRUE(accepted) << accepted.error().display();
    if (connect) {
      ASSERT_TRUE(viewer->apply_answer(accepted->answer_sdp));
      ASSERT_TRUE(run(wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));
      ASSERT_TRUE(viewer->wait_channel_open("zelt-shard-control-v1", kavro::testing::kHang));
    }
    if (index % 2 == 0) {
      ASSERT_TRUE(run(close_shard_peer(*accepted->peer)));
      EXPECT_TRUE(is_peer_closed(accepted->peer->peer));
    }
  }

  static bool settled(std::size_t thread_limit, std::size_t descriptor_limit) {
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < give_up) {
      if (live_peer_connections() == 0 && threads() <= thread_limit &&
          descriptors() <= descriptor_limit) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The thread and descriptor counts once they have held still for a while with no peer left:
  // threads of the first peers may still be starting or ending when the last one is gone.
  static std::optional<std::pair<std::size_t, std::size_t>> settled_counts() {
    constexpr int kQuietPolls = 10;
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    std::pair<std::size_t, std::size_t> last{0, 0};
    int quiet = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::pair counts{threads(), descriptors()};
      quiet = live_peer_connections() == 0 && counts == last ? quiet + 1 : 0;
      last = counts;
      if (quiet == kQuietPolls)
        return counts;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string offer_;
};

TEST_F(PeerLifecycle, leaves_no_pipeline_thread_or_socket_behind_after_a_hundred_peers) {
  // The first peers start what lives as long as the process (the SCTP stack's threads, the
  // thread that stops pipelines, GStreamer's thread pools).
  for (std::size_t i = 0; i < 4; ++i)
    open_and_close(i, 1);
  const auto baseline = settled_counts();
  ASSERT_TRUE(baseline);
  const auto [thread_baseline, descriptor_baseline] = *baseline;

  for (std::size_t i = 0; i < 100; ++i) {
    open_and_close(i, 10);
    if (HasFatalFailure())
      return;
  }
  EXPECT_TRUE(settled(thread_baseline, descriptor_baseline))
      << "live peers " << live_peer_connections() << ", threads " << threads() << " (baseline "
      << thread_baseline << "), descriptors " << descriptors() << " (baseline "
      << descriptor_baseline << ")";
}

} // namespace
} // namespace kavro::webrtc
