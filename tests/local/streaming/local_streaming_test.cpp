// The local preview and the loopback stream against the real adb server, a simulated phone with
// live video and sound, and the webrtcbin viewer as the front end's peer.
#include "host/capture/capture_registry.hpp"
#include "local/detail/loopback_stream.hpp"
#include "local/detail/preview_session.hpp"
#include "local/local_commands.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/host/signaling/sessions/session_fixture.hpp"
#include "tests/local/local_context_fixture.hpp"
#include "tests/local/loopback_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <optional>

namespace kavro::local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kPreviewDeviceId = "preview-phone";

class LocalStreaming : public host::testing::ViewerSessionSimulator {
public:
  void SetUp() override {
    ViewerSessionSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    local.emplace(testing::test_local_context());
    local->tool_paths().scrcpy_server = [this]() -> Result<std::filesystem::path> {
      return server_file();
    };
    ASSERT_TRUE(local->devices().map().record_claimed_device(kPreviewDeviceId, serial));
    decodable_live_video();
    looped_sound();
  }
  void TearDown() override {
    viewer.reset();
    ViewerSessionSimulator::TearDown();
  }

  // The phones of the case's local commands, made once the fixture has set up the packaged
  // endpoint, as the program makes its context after start-up did: its host context's adaptation
  // reads the cache file under that endpoint as it is made.
  std::optional<LocalContext> local;

  // A preview of the fixture's phone on the fixture's own host context.
  void start_preview(bool focused, PreviewSettings settings = {}) {
    viewer = preview_viewer(focused, settings);
  }
  std::unique_ptr<peers::ViewerPeer> preview_viewer(bool focused, PreviewSettings settings = {}) {
    auto front_end = std::make_unique<peers::ViewerPeer>(
        peers::ViewerOptions{.video_sections = 1, .audio_section = true, .channels = {}});
    auto answer = run(
        start_preview_session(runtime(), serial, front_end->make_offer(), focused, {}, settings));
    EXPECT_TRUE(answer) << answer.error().message;
    if (answer) {
      EXPECT_TRUE(front_end->apply_answer(*answer)) << front_end->error();
    }
    return front_end;
  }
  static std::size_t video_frames(const peers::ViewerPeer& front_end) {
    for (const auto& track : front_end.tracks()) {
      if (track.kind == "video")
        return track.frames_decoded;
    }
    return 0;
  }

  std::unique_ptr<peers::ViewerPeer> viewer;
};

TEST_F(LocalStreaming, a_focused_preview_decodes_and_hears_the_phone_until_its_capture_ends) {
  start_preview(true);
  ASSERT_TRUE(viewer->wait_frames(2, 5, kavro::testing::kHang));
  EXPECT_EQ(audio_launches(), 1u);
  // The release of the phone's captures ends the preview and closes its connection.
  run(host::stop_device_captures(runtime(), serial));
  EXPECT_TRUE(no_peer_left());
}

TEST_F(LocalStreaming, an_unfocused_preview_never_subscribes_to_sound) {
  start_preview(false);
  ASSERT_TRUE(viewer->wait_frames(1, 5, kavro::testing::kHang));
  EXPECT_EQ(audio_launches(), 0u);
  for (const auto& track : viewer->tracks()) {
    if (track.kind == "audio") {
      EXPECT_EQ(track.packets, 0u);
    }
  }
}

TEST_F(LocalStreaming, two_previews_of_one_phone_run_side_by_side) {
  start_preview(false);
  auto other = preview_viewer(false);
  ASSERT_TRUE(viewer->wait_frames(1, 3, kavro::testing::kHang));
  ASSERT_TRUE(other->wait_frames(1, 3, kavro::testing::kHang));
  // Closing one front end's connection leaves the other streaming.
  viewer.reset();
  const auto seen = video_frames(*other);
  ASSERT_TRUE(other->wait_frames(1, seen + 10, kavro::testing::kHang));
}

TEST_F(LocalStreaming, a_preview_that_connects_late_still_starts_at_a_keyframe) {
  // The connection cannot be up within a millisecond: the cached keyframe is skipped and the
  // first unit written is a live keyframe, which the viewer can decode.
  start_preview(false, {.connect_limit = 1ms});
  ASSERT_TRUE(viewer->wait_frames(1, 3, kavro::testing::kHang));
}

TEST_F(LocalStreaming, streams_keyframes_first_and_ends_every_stream_at_disconnect) {
  run([](LocalContext local) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const LoopbackStreamSettings settings;
    auto first_url = co_await local_h264_stream(local, kPreviewDeviceId, settings);
    EXPECT_TRUE(first_url) << first_url.error().message;
    testing::StreamClient first(executor);
    const auto first_target = testing::target_of(*first_url);
    EXPECT_EQ(co_await first.open(first_target.port, first_target.path), 101u);
    // A new capture has nothing cached: its first live keyframe comes first.
    const std::vector<int> keyframe{7, 8, 5};
    const std::vector<int> delta{1};
    EXPECT_EQ(testing::nal_types((co_await first.next()).bytes), keyframe);

    // A second stream of the running capture: the cached keyframe, then a live keyframe.
    auto second_url = co_await local_h264_stream(local, kPreviewDeviceId, settings);
    EXPECT_TRUE(second_url && *second_url != *first_url);
    testing::StreamClient second(executor);
    const auto second_target = testing::target_of(*second_url);
    EXPECT_EQ(co_await second.open(second_target.port, second_target.path), 101u);
    EXPECT_EQ(testing::nal_types((co_await second.next()).bytes), keyframe)
        << "the cached keyframe";
    EXPECT_EQ(testing::nal_types((co_await second.next()).bytes), keyframe) << "a live keyframe";
    EXPECT_EQ(testing::nal_types((co_await second.next()).bytes), delta);

    EXPECT_TRUE(co_await disconnect_local_capture(local, kPreviewDeviceId));
    for (auto* client : {&first, &second}) {
      testing::Received received;
      do {
        received = co_await client->next();
      } while (!received.close && !received.failed);
      EXPECT_EQ(received.close, std::optional<std::uint16_t>(testing::kNoCloseCode));
    }
  }(*local));
}

} // namespace
} // namespace kavro::local
