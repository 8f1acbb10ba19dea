// A late viewer in headless Chromium, on the shard viewer page of the WebRTC tests: the phone's
// capture runs before the page's tracks are fed, and the page decodes both of them from the
// bootstrap, before the phone sends its next keyframe. The phone holds its units back where the
// order matters, so that a busy machine cannot reorder what the test means: its stream waits
// before the bootstrap would outgrow its limit until both forwarders have taken theirs, and
// before its next keyframe until the page has reported.
#include "core/async/task.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/peers/phonesim/video_units.hpp"
#include "tests/support/waiting.hpp"
#include "tests/webrtc/browser/browser_support.hpp"
#include "tests/webrtc/browser/page_pings.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/shard_peer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

namespace kavro::host::testing {
namespace {

constexpr int kIdrEvery = 100; // the fixture's frames between its keyframes
// Where the phone first waits: the bootstrap (the run's first keyframe and the units after it)
// is still whole there.
constexpr std::size_t kBeforeBootstrapLimit = 10;
static_assert(kBeforeBootstrapLimit < kBootstrapLimit);
const std::vector<std::string> kPageDevices{"phone-a", "phone-b"};

using fan_out_in_chromium = CaptureSimulator;

std::size_t published_keyframes(const RecordedEvents& events) {
  std::size_t keyframes = 0;
  for (const auto& [name, details] : events.all())
    keyframes += name == "VIDEO_FRAME_CAPTURE" && details["isKeyframe"] == true;
  return keyframes;
}

// Whether every device of the page had its first write.
bool every_device_written(const RecordedEvents& events) {
  std::set<std::string> written;
  for (const auto& [name, details] : events.all()) {
    if (name == "VIDEO_WEBRTC_WRITE")
      written.insert(details["deviceId"].get<std::string>());
  }
  return written.size() == kPageDevices.size();
}

void hold_from(phonesim::scrcpy::ScrcpyServer& server, std::optional<std::size_t> index) {
  server.configure([&](phonesim::scrcpy::ServerConfig& config) { config.live.hold_from = index; });
}

TEST_F(fan_out_in_chromium, a_late_page_decodes_from_the_bootstrap_before_the_next_keyframe) {
  // The fixture's IDRs come at its frames 0 and 100; looped from frame 1, every 100th unit is one.
  const auto fixture = make_live_fixture(folder->path(), kIdrEvery + 1, kIdrEvery);
  ASSERT_FALSE(fixture.empty()) << "the packaged FFmpeg could not make the fixture";
  auto units = phonesim::read_video_units(fixture.string());
  ASSERT_EQ(units.size(), static_cast<std::size_t>(kIdrEvery + 1));
  server->configure([&](phonesim::scrcpy::ServerConfig& config) {
    config.live.enabled = true;
    config.live.fps = 20;
    config.live.units = std::move(units);
    config.live.hold_from = kBeforeBootstrapLimit;
  });
  const std::string phone = serial;
  // A write that waits for room in a busy pipeline must not drop the bootstrap.
  settings.fan_out_write_limit = kavro::testing::kGenerousLimit;

  std::mutex mutex;
  std::condition_variable offered;
  std::shared_ptr<webrtc::ShardPeer> shard;
  // Both tracks of the page show the same phone, so two forwarders share its capture.
  webrtc::testing::ShardViewerVisit visit([&](const std::string& offer) {
    auto accepted =
        run(webrtc::accept_shard_offer(offer, kPageDevices, {}, webrtc::kIceGatheringLimit));
    if (!accepted)
      return std::string("{}");
    async::spawn(async::default_runtime(), webrtc::testing::answer_page_pings(accepted->peer));
    std::lock_guard lock(mutex);
    shard = accepted->peer;
    offered.notify_all();
    return accepted->answer_sdp;
  });
  ASSERT_TRUE(visit.started());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(offered.wait_for(lock, kavro::testing::kHang, [&] { return shard != nullptr; }))
        << "the page sent no offer";
  }
  ASSERT_TRUE(run(webrtc::wait_for_shard_connected(*shard, kavro::testing::kHang)));

  // The capture starts only now, so that its first keyframe leads the bootstrap when the
  // forwarders join.
  auto watcher = run(subscribe_video_capture(runtime(), phone));
  ASSERT_TRUE(async::testing::eventually(
      [&] { return run(snapshot_video_bootstrap(runtime(), phone)).size() >= 5; }));
  std::vector<RefreshSender> refreshes;
  std::vector<async::AbortOnDrop<Status>> forwarders;
  for (const auto& device : kPageDevices) {
    auto [refresh, refresh_receiver] = refresh_channel();
    refreshes.push_back(std::move(refresh));
    forwarders.push_back(async::spawn(
        forward_shard_video(runtime(), device, phone, shard, std::move(refresh_receiver))));
  }
  // Both have taken their bootstrap: the phone goes on, up to its next keyframe.
  ASSERT_TRUE(async::testing::eventually([&] { return every_device_written(events); }));
  hold_from(*server, static_cast<std::size_t>(kIdrEvery));

  const auto report = visit.wait_report(kavro::testing::kHang);
  const std::size_t keyframes_by_then = published_keyframes(events);
  hold_from(*server, std::nullopt);
  ASSERT_TRUE(report) << "the page reported nothing";
  EXPECT_TRUE(webrtc::testing::decoded_both_tracks(*report, R"(["phone-a","phone-b"])"));
  // Decoded from the bootstrap: no keyframe but the run's first had reached the host.
  EXPECT_EQ(keyframes_by_then, 1u);
  // Each forwarder's first write was its bootstrap's keyframe.
  for (const auto& device : kPageDevices) {
    json::Value first;
    for (const auto& [name, details] : events.all()) {
      if (name == "VIDEO_WEBRTC_WRITE" && details["deviceId"] == device) {
        first = details;
        break;
      }
    }
    EXPECT_EQ(first["writePath"], "bootstrap") << device << " " << first;
    EXPECT_EQ(first["isKeyframe"], true) << device << " " << first;
  }

  for (auto& forwarder : forwarders)
    forwarder.abort();
  (void)run(webrtc::close_shard_peer(*shard));
}

} // namespace
} // namespace kavro::host::testing
