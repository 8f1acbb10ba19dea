#include "core/async/task.hpp"
#include "tests/support/waiting.hpp"
#include "tests/webrtc/held_webrtcbin_lock.hpp"
#include "tests/webrtc/support.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_peer.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace kavro::webrtc {
namespace {

using namespace testing;
using peers::ViewerOptions;
using peers::ViewerPeer;

class Connection : public TransportTest {
protected:
  // The start of a slice: the payloader takes it, whatever the viewer makes of it.
  const SampleBytes unit =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 1, 0x65});

  std::shared_ptr<ShardPeer> accepted_shard(ViewerPeer& viewer) {
    auto accepted = run(accept_shard_offer(viewer.make_offer(), {"phone-a"}, {}, kTestGathering));
    EXPECT_TRUE(accepted) << accepted.error().display();
    return accepted ? accepted->peer : nullptr;
  }

  // Accepted, answered and connected on both sides.
  std::shared_ptr<ShardPeer> connected_shard(ViewerPeer& viewer) {
    auto shard = accepted_shard(viewer);
    if (!shard)
      return nullptr;
    auto answer = shard->peer->local_description();
    EXPECT_TRUE(answer);
    if (!answer)
      return nullptr;
    gchar* text = gst_sdp_message_as_text(answer->get());
    std::string sdp = text;
    g_free(text);
    EXPECT_TRUE(viewer.apply_answer(write_session_description({SdpType::Answer, sdp})));
    EXPECT_TRUE(viewer.wait_connected(kavro::testing::kHang));
    EXPECT_TRUE(run(wait_for_shard_connected(*shard, kavro::testing::kHang)));
    return shard;
  }
};

TEST_F(Connection, times_out_with_each_wait_text_once_the_limit_has_passed) {
  ViewerPeer viewer(ViewerOptions{});
  auto shard = accepted_shard(viewer);
  ASSERT_TRUE(shard);
  EXPECT_FALSE(is_peer_closed(shard->peer));
  // The viewer never gets the answer: only the limit ends the waits. How soon after it they end
  // is the busy machine's to say; that they end is the test's hang limit's.
  constexpr auto kLimit = 1s;
  for (bool shard_wait : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    auto waited = shard_wait ? run(wait_for_shard_connected(*shard, kLimit))
                             : run(wait_for_peer_connected(shard->peer, kLimit));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waited.error(), TransportError::negotiation(
                                  shard_wait ? "shard peer did not connect in time"
                                             : "peer connection did not become connected in time"));
    EXPECT_GE(elapsed, kLimit);
  }
}

boost::asio::awaitable<TransportStatus> wait_held(std::shared_ptr<ShardPeer> shard,
                                                  std::chrono::milliseconds limit,
                                                  std::atomic<bool>& started) {
  started = true;
  co_return co_await wait_for_shard_connected(*shard, limit);
}

TEST_F(Connection, succeeds_at_once_when_connected_and_fails_within_a_poll_once_closed) {
  ViewerPeer viewer(ViewerOptions{});
  auto shard = connected_shard(viewer);
  ASSERT_TRUE(shard && !HasFailure());

  EXPECT_TRUE(run(wait_for_shard_connected(*shard, 0ms)));
  EXPECT_TRUE(run(wait_for_peer_connected(shard->peer, 0ms)));
  EXPECT_FALSE(is_peer_closed(shard->peer));

  // A wait that is still going when the peer closes ends within one poll of the close.
  ViewerPeer second_viewer(ViewerOptions{});
  auto pending = accepted_shard(second_viewer);
  ASSERT_TRUE(pending);
  std::atomic<bool> started{false};
  auto waiting = async::spawn(runtime_, wait_held(pending, kGenerousLimit, started));
  ASSERT_TRUE(async::testing::eventually([&] { return started.load(); }));
  ASSERT_TRUE(run(close_shard_peer(*pending)));
  const auto closed_at = std::chrono::steady_clock::now();
  auto waited = run(waiting.join());
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->error(),
            TransportError::negotiation("shard peer closed before media became available"));
  // Ended by the close (the text says so), not by the limit, which lies minutes away.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, kGenerousLimit);
  EXPECT_TRUE(is_peer_closed(pending->peer));
  EXPECT_EQ(run(wait_for_peer_connected(pending->peer, kavro::testing::kHang)).error(),
            TransportError::negotiation("peer connection closed before media became available"));

  ASSERT_TRUE(run(close_peer_connection(shard->peer)));
  EXPECT_TRUE(is_peer_closed(shard->peer));
}

TEST_F(Connection, a_viewer_ending_its_transport_closes_the_peer_and_fails_its_writes) {
  // webrtcbin alone keeps such a connection "connected", since ICE stays up.
  ViewerPeer viewer(ViewerOptions{});
  auto shard = connected_shard(viewer);
  ASSERT_TRUE(shard && !HasFailure());
  ASSERT_TRUE(run(write_shard_video_sample(*shard, "phone-a", unit, 33ms)));
  EXPECT_FALSE(is_peer_closed(shard->peer));

  viewer.close_transport();
  ASSERT_TRUE(async::testing::eventually([&] { return is_peer_closed(shard->peer); }));
  EXPECT_EQ(shard->peer->state(), PeerConnectionState::Closed);
  EXPECT_EQ(run(write_shard_video_sample(*shard, "phone-a", unit, 33ms)).error(),
            TransportError::media_write("the remote peer closed the connection"));
  EXPECT_EQ(run(wait_for_shard_connected(*shard, kavro::testing::kHang)).error(),
            TransportError::negotiation("shard peer closed before media became available"));
  ASSERT_TRUE(run(close_shard_peer(*shard)));
}

// What a shard's forwarders do with its peer on a capture thread, which serves many phones: its
// state, its closed test and its writes never wait for webrtcbin's own lock, which webrtcbin's
// thread holds through each of its operations, for hundreds of milliseconds over the tracks of a
// large shard. A viewer that ends its transport meanwhile is seen to have gone.
TEST_F(Connection, state_and_writes_never_wait_on_webrtcbins_own_lock) {
  ViewerPeer viewer(ViewerOptions{});
  auto shard = connected_shard(viewer);
  ASSERT_TRUE(shard && !HasFailure());
  struct Seen {
    PeerConnectionState state = PeerConnectionState::New;
    bool closed = true;
    bool room = false;
    std::optional<TransportStatus> written;
    bool closed_once_ended = false;
    std::optional<TransportStatus> written_once_ended;
  };
  // Ended before the hold lets go, so that a read that waits for the lock can still finish.
  std::future<Seen> seeing;
  HeldWebrtcbinLock hold(*shard);
  ASSERT_TRUE(hold.held());
  seeing = std::async(std::launch::async, [&] {
    Seen seen;
    seen.state = shard->peer->state();
    seen.closed = is_peer_closed(shard->peer);
    seen.room = shard_video_track_has_room(*shard, "phone-a", unit->size());
    seen.written = write_shard_video_sample_now(*shard, "phone-a", unit, 33ms);
    viewer.close_transport();
    seen.closed_once_ended =
        async::testing::eventually([&] { return is_peer_closed(shard->peer); });
    seen.written_once_ended = write_shard_video_sample_now(*shard, "phone-a", unit, 33ms);
    return seen;
  });
  ASSERT_EQ(seeing.wait_for(kHang), std::future_status::ready)
      << "a read or write of the peer waited for webrtcbin's lock";
  EXPECT_TRUE(hold.held());
  hold.release();
  const Seen seen = seeing.get();
  EXPECT_EQ(seen.state, PeerConnectionState::Connected);
  EXPECT_FALSE(seen.closed);
  EXPECT_TRUE(seen.room);
  ASSERT_TRUE(seen.written);
  EXPECT_TRUE(*seen.written);
  EXPECT_TRUE(seen.closed_once_ended);
  ASSERT_TRUE(seen.written_once_ended);
  ASSERT_FALSE(*seen.written_once_ended);
  EXPECT_EQ(seen.written_once_ended->error(),
            TransportError::media_write("the remote peer closed the connection"));
  ASSERT_TRUE(run(close_shard_peer(*shard)));
}

// A capture thread may write to a track at any moment: once a peer's close has begun, its tracks
// take nothing more, so that no write reaches a pipeline that is stopping.
TEST_F(Connection, a_closing_peer_takes_no_sample_once_its_pipeline_is_about_to_stop) {
  ViewerPeer viewer(ViewerOptions{});
  auto shard = connected_shard(viewer);
  ASSERT_TRUE(shard && !HasFailure());
  std::optional<TransportStatus> written_while_stopping;
  shard->peer->on_stopping([&] {
    written_while_stopping = write_shard_video_sample_now(*shard, "phone-a", unit, 33ms);
  });
  ASSERT_TRUE(run(close_shard_peer(*shard)));
  ASSERT_TRUE(written_while_stopping);
  ASSERT_FALSE(*written_while_stopping) << "a sample went to the pipeline that is stopping";
  EXPECT_EQ(written_while_stopping->error(),
            TransportError::media_write("the peer connection is closed"));
}

TEST_F(Connection, writes_only_to_the_phones_of_the_shard) {
  ViewerPeer viewer(ViewerOptions{});
  auto shard = accepted_shard(viewer);
  ASSERT_TRUE(shard);
  for (const char* id : {"PHONE-A", "phone-b", ""}) {
    auto written = run(write_shard_video_sample(*shard, id, unit, 33ms));
    EXPECT_EQ(written.error(), TransportError::media_write("device is not part of this shard"))
        << id;
  }
  EXPECT_TRUE(run(write_shard_video_sample(*shard, "phone-a", unit, 33ms)));
}

} // namespace
} // namespace kavro::webrtc
