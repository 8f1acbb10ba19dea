// A single-phone viewer session with the webrtcbin viewer: video for everyone, sound only in
// focus and only once video flows, and the end when the capture ends.
#include "core/async/task.hpp"
#include "host/capture/capture_registry.hpp"
#include "tests/host/signaling/sessions/session_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace kavro::host::testing {
namespace {

// Runs one peer session as a task against a simulated phone and plays the viewer's part through
// the offer and answer exchange. The start helper sets up the phone's media, spawns the session
// with the viewer's offer and applies the answer it takes from the signaling queue. The tests then
// watch decoded frames, the phone's launches and later queued messages, and end the session by
// stopping the capture or aborting the task.
class PeerSessionRun : public ViewerSessionSimulator {
public:
  // The session is told to stop before the viewer it talks to goes away, and both go before the
  // base fixture takes down the phone.
  void TearDown() override {
    session_task.abort();
    viewer.reset();
    ViewerSessionSimulator::TearDown();
  }

  void start(bool focus) {
    decodable_live_video();
    looped_sound();
    viewer = std::make_unique<peers::ViewerPeer>(
        peers::ViewerOptions{.video_sections = 1, .audio_section = true, .channels = {}});
    // The sending half goes to the session and the receiving half stays here, so a test can await
    // the first video sample.
    auto [first_sample, seen] = first_sample_signal();
    first_frame.emplace(std::move(seen));
    session_task = async::spawn(
        run_peer_session(offer_session(viewer->make_offer(), focus, std::move(first_sample))));
    // This takes the answer off the queue, so whatever a test finds there later was sent after it.
    auto answer = next_signal();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["type"], "answer");
    ASSERT_TRUE(viewer->apply_answer((*answer)["sdp"].get<std::string>())) << viewer->error();
  }

  std::unique_ptr<peers::ViewerPeer> viewer;
  std::optional<FirstSampleReceiver> first_frame;
  async::AbortOnDrop<void> session_task;
};

TEST_F(PeerSessionRun, a_focused_viewer_decodes_video_and_sound_and_the_capture_end_ends_it) {
  start(true);
  ASSERT_TRUE(viewer->wait_frames(2, 5, kavro::testing::kHang));
  EXPECT_EQ(audio_launches(), 1u);
  EXPECT_TRUE(run(first_frame->recv()).has_value());

  // Nothing aborts the task here: it has to finish by itself once the phone's captures are
  // stopped, and report why.
  run(stop_device_captures(runtime(), serial));
  ASSERT_TRUE(async::testing::eventually([&] { return session_task.is_finished(); }));
  auto end = next_signal();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json::Value{{"type", "end"},
                               {"session_id", session_id.to_string()},
                               {"reason", "video stream ended"}}));
  EXPECT_TRUE(no_peer_left());
}

TEST_F(PeerSessionRun, an_unfocused_viewer_gets_video_without_sound) {
  start(false);
  ASSERT_TRUE(viewer->wait_frames(1, 5, kavro::testing::kHang));
  EXPECT_EQ(audio_launches(), 0u);
  for (const auto& track : viewer->tracks()) {
    // The offer has an audio section whatever the focus, so a track may exist; what matters is
    // that no packet came on it.
    if (track.kind == "audio") {
      EXPECT_EQ(track.packets, 0u);
    }
  }
}

TEST_F(PeerSessionRun, an_end_from_the_cloud_stops_it_without_an_end_back) {
  start(true);
  ASSERT_TRUE(viewer->wait_frames(1, 2, kavro::testing::kHang));
  session_task.abort();
  // Abort does not wait for the task to finish. The queue check below looks only once, so it
  // proves something only after the task is done.
  ASSERT_TRUE(async::testing::eventually([&] { return session_task.is_finished(); }));
  EXPECT_TRUE(no_peer_left());
  EXPECT_TRUE(nothing_sent());
}

} // namespace
} // namespace kavro::host::testing
