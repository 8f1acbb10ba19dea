// One phone's capture fanned out to a viewer's shard peer.
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/detail/idle_forwarders.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/connection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

constexpr const char* kDevice = "device-1";

// Until the returned promise is set, nothing else runs on the one thread of `runtime`.
std::promise<void> hold_the_thread_of(async::Runtime& runtime) {
  std::promise<void> holding;
  std::promise<void> release;
  asio::post(runtime.executor(), [&holding, released = release.get_future().share()] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  return release;
}

class fan_out : public CaptureSimulator {
public:
  void SetUp() override {
    CaptureSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    viewer = std::make_unique<peers::ViewerPeer>(peers::ViewerOptions{
        .video_sections = 1, .channels = {"zelt-shard-control-v1"}, .decode = false});
    auto accepted = run(webrtc::accept_shard_offer(viewer->make_offer(), {kDevice}, {}, 2s));
    ASSERT_TRUE(accepted) << accepted.error().display();
    ASSERT_TRUE(viewer->apply_answer(accepted->answer_sdp)) << viewer->error();
    ASSERT_TRUE(run(webrtc::wait_for_shard_connected(*accepted->peer, kavro::testing::kHang)));
    shard = accepted->peer;
  }
  void TearDown() override {
    forwarder.abort();
    if (shard)
      (void)run(webrtc::close_shard_peer(*shard));
    viewer.reset();
    CaptureSimulator::TearDown();
  }

  // Where a shard session runs it: on the thread of the phone's capture.
  void start(RefreshReceiver refresh) {
    forwarder = spawn_at_capture_home(
        runtime(), serial,
        forward_shard_video(runtime(), kDevice, serial, shard, std::move(refresh)));
  }
  // The write paths of VIDEO_WEBRTC_WRITE, in order.
  std::vector<std::string> write_paths() {
    std::vector<std::string> paths;
    for (const auto& [name, details] : events.all()) {
      if (name == "VIDEO_WEBRTC_WRITE")
        paths.push_back(details["writePath"].get<std::string>());
    }
    return paths;
  }
  std::vector<std::uint32_t> timestamp_steps() {
    const auto tracks = viewer->tracks();
    std::vector<std::uint32_t> steps;
    if (tracks.empty())
      return steps;
    const auto& stamps = tracks[0].frame_timestamps;
    for (std::size_t i = 1; i < stamps.size(); ++i)
      steps.push_back(stamps[i] - stamps[i - 1]);
    return steps;
  }

  // Capture threads of a case's own, where it asks for them. They outlive every handle the
  // fixture keeps of a task they ran (the forwarder below, the capture's entry until TearDown):
  // a finished task's handle still holds its strand, which must not outlive its runtime.
  std::optional<async::SingleThreadRuntimes> capture_threads;
  std::unique_ptr<peers::ViewerPeer> viewer;
  std::shared_ptr<webrtc::ShardPeer> shard;
  async::AbortOnDrop<Status> forwarder;
};

TEST_F(fan_out, a_late_viewer_gets_the_bootstrap_then_live_units) {
  live_video(20, 20);
  // The capture runs before the viewer joins, so the bootstrap holds several units.
  auto watcher = run(subscribe_video_capture(runtime(), serial));
  ASSERT_TRUE(async::testing::eventually(
      [&] { return run(snapshot_video_bootstrap(runtime(), serial)).size() >= 5; }));
  auto [refresh, refresh_receiver] = refresh_channel();
  start(std::move(refresh_receiver));
  ASSERT_TRUE(async::testing::eventually([&] { return timestamp_steps().size() >= 12; }));
  const auto steps = timestamp_steps();
  // 1 ms bootstrap samples (90 ticks), then 50 ms live samples (4500 ticks).
  std::size_t bootstrap = 0;
  while (bootstrap < steps.size() && steps[bootstrap] == 90)
    ++bootstrap;
  EXPECT_GE(bootstrap, 4u);
  for (std::size_t i = bootstrap; i < steps.size(); ++i)
    EXPECT_EQ(steps[i], 4500u) << i;
  const auto paths = write_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "bootstrap");
  EXPECT_NE(events.last("VIDEO_QUEUE"), nullptr);
  EXPECT_EQ(events.last("VIDEO_QUEUE")["encodeQueueLength"], "unavailable");

  // Three refresh requests: three refresh bootstraps, each led by the keyframe.
  for (int i = 0; i < 3; ++i)
    request_video_refresh(refresh);
  ASSERT_TRUE(async::testing::eventually([&] {
    const auto paths = write_paths();
    return std::count(paths.begin(), paths.end(), "refresh-bootstrap") >= 3;
  }));
}

TEST_F(fan_out, joins_again_when_the_capture_ends_and_ends_with_the_peer) {
  live_video(20, 5);
  auto [refresh, refresh_receiver] = refresh_channel();
  refresh = RefreshSender(); // a closed refresh channel disturbs nothing
  start(std::move(refresh_receiver));
  ASSERT_TRUE(async::testing::eventually([&] {
    const auto paths = write_paths();
    return std::count(paths.begin(), paths.end(), "live") >= 2;
  }));
  run(stop_device_captures(runtime(), serial));
  // A new capture and a new bootstrap after the pause.
  ASSERT_TRUE(async::testing::eventually([&] {
    std::size_t launches = 0;
    for (const auto& launch : server->record().launches)
      launches += launch.options.count("raw_stream");
    return launches >= 2;
  }));
  const auto before = timestamp_steps().size();
  ASSERT_TRUE(async::testing::eventually([&] { return timestamp_steps().size() > before + 3; }));

  ASSERT_TRUE(run(webrtc::close_shard_peer(*shard)));
  auto ended = run(forwarder.join());
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message, kSharedPeerClosed);
}

TEST_F(fan_out, a_viewer_closing_its_peer_ends_the_forwarder) {
  live_video(20, 5);
  auto [refresh, refresh_receiver] = refresh_channel();
  start(std::move(refresh_receiver));
  ASSERT_TRUE(async::testing::eventually([&] {
    const auto paths = write_paths();
    return std::count(paths.begin(), paths.end(), "live") >= 2;
  }));
  // Only the viewer's side closes: the host's own peer is still open when the forwarder ends.
  viewer->close_transport();
  auto ended = run(forwarder.join());
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message, kSharedPeerClosed);
}

TEST_F(fan_out, a_closed_peer_ends_the_forwarder_before_it_subscribes) {
  ASSERT_TRUE(run(webrtc::close_shard_peer(*shard)));
  auto [refresh, refresh_receiver] = refresh_channel();
  start(std::move(refresh_receiver));
  auto ended = run(forwarder.join());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error().message, kSharedPeerClosed);
  EXPECT_TRUE(server->record().launches.empty());
}

TEST_F(fan_out, a_forwarder_that_falls_behind_resumes_at_the_next_keyframe) {
  // IDRs at units 1, 21, 41, ...; unit 40 (and every 20th) is logged when it is written.
  live_video(20, 20);
  auto watcher = run(subscribe_video_capture(runtime(), serial));
  std::uint64_t published = 0;
  const auto drain_watcher = [&] {
    while (auto unit = watcher.poll()) {
      if (*unit)
        published = std::max(published, (*unit)->frame_sequence);
    }
  };
  // The forwarder gets a thread of its own, which the test can hold while the capture goes on.
  async::Runtime forwarding(async::RuntimeOptions{.threads = 1, .blocking_threads = 1});
  auto [refresh, refresh_receiver] = refresh_channel();
  async::AbortOnDrop<Status> lagging =
      async::spawn(forwarding, forward_shard_video(runtime(), kDevice, serial, shard,
                                                   std::move(refresh_receiver)));
  const auto live_writes = [&] {
    std::vector<std::pair<std::uint64_t, bool>> writes;
    for (const auto& [name, details] : events.all()) {
      if (name == "VIDEO_WEBRTC_WRITE" && details["writePath"] == "live")
        writes.emplace_back(details["frameSequence"].get<std::uint64_t>(),
                            details["isKeyframe"].get<bool>());
    }
    return writes;
  };
  ASSERT_TRUE(async::testing::eventually([&] {
    drain_watcher();
    const auto writes = live_writes();
    return std::any_of(writes.begin(), writes.end(), [](const auto& w) { return w.second; });
  }));

  // Hold the forwarder while more units are published than the broadcast keeps for it.
  auto release = hold_the_thread_of(forwarding);
  drain_watcher();
  const std::uint64_t held_after = published;
  const std::uint64_t behind = kVideoBroadcastCapacity + 2;
  const bool fell_behind = async::testing::eventually([&] {
    drain_watcher();
    return published >= held_after + behind;
  });
  release.set_value();
  ASSERT_TRUE(fell_behind);

  // The next live write after the hold is a keyframe published after it: what waited was
  // dropped, and so was every picture up to that keyframe.
  std::optional<std::pair<std::uint64_t, bool>> resumed;
  ASSERT_TRUE(async::testing::eventually([&] {
    drain_watcher();
    for (const auto& write : live_writes()) {
      if (write.first > held_after) {
        resumed = write;
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(resumed->second) << resumed->first;
  EXPECT_GT(resumed->first, held_after + behind) << held_after;
  lagging.abort();
}

// The thread each step ran on: the capture's publishing steps, and the logged writes by path.
struct Threads {
  std::mutex mutex;
  std::set<std::thread::id> publishing;
  std::map<std::string, std::set<std::thread::id>> writing;
};

// A shard session's forwarder runs where its phone's capture runs, on one thread of the
// single-thread runtimes, whoever started the capture; shutting those down ends both.
TEST_F(fan_out, the_forwarder_runs_on_the_thread_of_its_phones_capture_and_stops_with_it) {
  auto& threads = capture_threads.emplace(2, "capture-probe");
  auto seen = std::make_shared<Threads>();
  settings.published_unit_observer = [seen](std::string_view, const EncodedAccessUnit&,
                                            std::chrono::steady_clock::time_point) {
    std::lock_guard lock(seen->mutex);
    seen->publishing.insert(std::this_thread::get_id());
  };
  parts.events = [seen, record = events.sink()](std::string_view name, const json::Value& details) {
    if (name == "VIDEO_WEBRTC_WRITE") {
      std::lock_guard lock(seen->mutex);
      seen->writing[details["writePath"].get<std::string>()].insert(std::this_thread::get_id());
    }
    record(name, details);
  };
  parts.capture_threads = &threads;
  live_video(20, 20);
  // The capture starts from a subscriber on another runtime, as the device watcher starts it.
  auto watcher = run(subscribe_video_capture(runtime(), serial));
  auto [refresh, refresh_receiver] = refresh_channel();
  start(std::move(refresh_receiver));
  const auto entry = [&](auto read) {
    return run([](HostRuntime runtime, std::string serial, auto read) -> asio::awaitable<bool> {
      auto guard = co_await runtime.video_captures->lock.lock();
      co_return read(runtime.video_captures->entries.at(serial));
    }(runtime(), serial, read));
  };
  // The forwarder waits among the capture's idle forwarders, which only one of the capture's own
  // runtime may join, and live units reach the track.
  ASSERT_TRUE(async::testing::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->writing["live"].size() == 1 && entry([](const VideoCaptureEntry& found) {
             return found.idle_forwarders->member_count() == 1;
           });
  }));
  const auto home = async::testing::block_on(threads.at(0), async::testing::where_this_runs());
  EXPECT_EQ(home.name, "capture-probe");
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->publishing, std::set<std::thread::id>{home.id});
    EXPECT_EQ(seen->writing["live"], std::set<std::thread::id>{home.id});
  }

  EXPECT_TRUE(threads.shutdown(kavro::testing::kHang));
  EXPECT_EQ(forwarder.status(), async::TaskStatus::aborted);
  EXPECT_TRUE(entry([](const VideoCaptureEntry& found) {
    return found.task_abort.status() == async::TaskStatus::aborted;
  }));
}

TEST(fan_out_events, write_events_follow_keyframes_every_20th_unit_and_delays) {
  RecordedEvents events;
  const auto runtime =
      make_host_runtime(test_host_context({.events = events.sink()}), "/adb", "/server");
  struct Case {
    std::uint64_t sequence;
    bool keyframe;
    std::chrono::milliseconds age;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases{
      {20, false, 0ms, {"VIDEO_WEBRTC_WRITE"}},
      {7, true, 0ms, {"VIDEO_WEBRTC_WRITE"}},
      {21, false, 0ms, {}},
      {21, false, 150ms, {"VIDEO_WEBRTC_WRITE_DELAY"}},
      {40, false, 150ms, {"VIDEO_WEBRTC_WRITE", "VIDEO_WEBRTC_WRITE_DELAY"}},
  };
  for (const auto& c : cases) {
    events.clear();
    EncodedAccessUnit unit{std::make_shared<const std::vector<std::uint8_t>>(3, 1), c.keyframe,
                           c.sequence, 5, std::chrono::steady_clock::now() - c.age};
    log_video_webrtc_write(runtime, "dev", "serial", unit, "live");
    EXPECT_EQ(events.names(), c.logged) << c.sequence;
  }
  const auto details = events.last("VIDEO_WEBRTC_WRITE");
  EXPECT_EQ(details["accessUnitBytes"], 3);
  EXPECT_EQ(details["adbSerial"], "serial");
  EXPECT_GE(details["captureToWriteMs"].get<std::uint64_t>(), 150u);
}

// A capture of the case's own in the registry, publishing as the capture's task does: the unit
// into the bootstrap queue, to the broadcast, then handed to the idle forwarders. The forwarder
// runs on a thread of its own, the capture's runtime as far as the idle forwarders know, which
// the case can hold while it publishes.
class in_place_fan_out : public fan_out {
public:
  void TearDown() override {
    in_place.abort();
    fan_out::TearDown();
  }

  void start_in_place(RefreshReceiver refresh) {
    in_place = async::spawn(
        forwarding, forward_shard_video(runtime(), kDevice, serial, shard, std::move(refresh)));
  }
  std::promise<void> hold_forwarder() { return hold_the_thread_of(forwarding); }

  void install() {
    auto [sender, receiver] = async::broadcast::channel<EncodedAccessUnit>(kVideoBroadcastCapacity);
    sender_ = sender;
    bootstrap_ = std::make_shared<BootstrapQueue>();
    idle_ = std::make_shared<IdleForwarders>(forwarding.executor());
    auto [disconnect, disconnected] = async::watch::channel<bool>(false);
    run([](HostRuntime& runtime, const std::string& serial,
           VideoCaptureEntry entry) -> asio::awaitable<bool> {
      auto guard = co_await runtime.video_captures->lock.lock();
      runtime.video_captures->entries.emplace(serial, std::move(entry));
      co_return true;
    }(runtime(), serial,
                                    VideoCaptureEntry{sender,
                                                      std::make_shared<KeyframeCache>(),
                                                      bootstrap_,
                                                      std::move(disconnect),
                                                      Uuid::new_v4(),
                                                      {},
                                                      idle_}));
  }
  // Every unit a keyframe, so that each write is logged.
  EncodedAccessUnit keyframe(std::uint64_t sequence) const {
    return EncodedAccessUnit{std::make_shared<const std::vector<std::uint8_t>>(keyframe_), true,
                             sequence, sequence, std::chrono::steady_clock::now()};
  }
  void publish(std::uint64_t sequence) {
    run([](in_place_fan_out& test, EncodedAccessUnit unit) -> asio::awaitable<bool> {
      {
        auto guard = co_await test.bootstrap_->lock.lock();
        test.bootstrap_->units.assign({unit});
      }
      EXPECT_EQ(test.sender_->send(std::move(unit)), 1u);
      test.idle_->hand_over_published_unit();
      co_return true;
    }(*this, keyframe(sequence)));
  }
  // The frame sequences written, by write path, in order.
  std::vector<std::pair<std::string, std::uint64_t>> writes() {
    std::vector<std::pair<std::string, std::uint64_t>> written;
    for (const auto& [name, details] : events.all()) {
      if (name == "VIDEO_WEBRTC_WRITE")
        written.emplace_back(details["writePath"].get<std::string>(),
                             details["frameSequence"].get<std::uint64_t>());
    }
    return written;
  }
  bool wrote(std::string_view path, std::uint64_t sequence) {
    const auto written = writes();
    return std::find(written.begin(), written.end(),
                     std::pair<std::string, std::uint64_t>(path, sequence)) != written.end();
  }
  // A forwarder that has written unit 1 as its bootstrap and now waits in place.
  void start_parked(RefreshReceiver refresh) {
    install();
    bootstrap_->units.assign({keyframe(1)});
    start_in_place(std::move(refresh));
    ASSERT_TRUE(kavro::testing::eventually([&] { return idle_->member_count() == 1; }));
    ASSERT_EQ(writes(), (std::vector<std::pair<std::string, std::uint64_t>>{{"bootstrap", 1}}));
  }

  std::optional<VideoSender> sender_;
  std::shared_ptr<BootstrapQueue> bootstrap_;
  std::shared_ptr<IdleForwarders> idle_;
  const std::vector<std::uint8_t> keyframe_ = peers::make_h264_access_units(1).front();
  async::Runtime forwarding{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  async::AbortOnDrop<Status> in_place;
};

// While the forwarder waits in place, each unit is written by the publishing step itself, before
// it returns, and the track gets every unit once, in the order published.
TEST_F(in_place_fan_out, the_publishing_step_writes_every_unit_in_order) {
  auto [refresh, refresh_receiver] = refresh_channel();
  start_parked(std::move(refresh_receiver));
  constexpr std::uint64_t kUnits = 30;
  {
    auto release = hold_forwarder();
    for (std::uint64_t sequence = 2; sequence <= kUnits; ++sequence) {
      publish(sequence);
      EXPECT_TRUE(wrote("live", sequence)) << sequence;
    }
    release.set_value();
  }
  std::vector<std::pair<std::string, std::uint64_t>> expected{{"bootstrap", 1}};
  for (std::uint64_t sequence = 2; sequence <= kUnits; ++sequence)
    expected.emplace_back("live", sequence);
  EXPECT_EQ(writes(), expected);
  EXPECT_EQ(idle_->member_count(), 1u);
  // The bootstrap's 1 ms sample, then a live 50 ms one per unit.
  ASSERT_TRUE(kavro::testing::eventually([&] { return timestamp_steps().size() + 1 >= kUnits; }));
  const auto steps = timestamp_steps();
  EXPECT_EQ(steps.front(), 90u);
  for (std::size_t i = 1; i < steps.size(); ++i)
    EXPECT_EQ(steps[i], 4500u) << i;
}

// What the publishing step leaves to the forwarder itself, and the order it comes in.
struct HandBack {
  std::string name;
  std::function<void(in_place_fan_out&, RefreshSender&)> before_publishing;
  std::vector<std::pair<std::string, std::uint64_t>> after_the_first;
};

void PrintTo(const HandBack& hand_back, std::ostream* out) {
  *out << hand_back.name;
}

class in_place_hand_back : public in_place_fan_out,
                           public ::testing::WithParamInterface<HandBack> {};

TEST_P(in_place_hand_back, leaves_the_unit_to_the_forwarder) {
  auto [refresh, refresh_receiver] = refresh_channel();
  start_parked(std::move(refresh_receiver));
  {
    auto release = hold_forwarder();
    GetParam().before_publishing(*this, refresh);
    publish(2);
    EXPECT_FALSE(wrote("live", 2)) << "written in place";
    release.set_value();
  }
  const auto& expected = GetParam().after_the_first;
  ASSERT_TRUE(kavro::testing::eventually([&] { return writes().size() > expected.size(); }));
  auto written = writes();
  ASSERT_EQ(written.front(), (std::pair<std::string, std::uint64_t>("bootstrap", 1)));
  written.erase(written.begin());
  EXPECT_EQ(written, expected);
  // The forwarder goes on with what comes next.
  publish(3);
  ASSERT_TRUE(kavro::testing::eventually([&] { return wrote("live", 3); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, in_place_hand_back,
                         ::testing::Values(HandBack{"a_waiting_refresh_is_served_first",
                                                    [](in_place_fan_out&, RefreshSender& refresh) {
                                                      request_video_refresh(refresh);
                                                    },
                                                    {{"refresh-bootstrap", 2}, {"live", 2}}},
                                           HandBack{"after_the_capture_ended",
                                                    [](in_place_fan_out& test, RefreshSender&) {
                                                      test.idle_->end();
                                                    },
                                                    {{"live", 2}}}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kavro::host::testing
