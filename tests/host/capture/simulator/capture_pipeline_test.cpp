// One capture run against the simulated phone: its start, what it publishes, and why it ends.
#include "core/async/task.hpp"
#include "host/capture/detail/capture_pipeline.hpp"
#include "host/capture/detail/video_stream.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"

#include <functional>
#include <mutex>
#include <regex>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

struct RunResult {
  Status status;
  std::vector<EncodedAccessUnit> units;
  std::optional<EncodedAccessUnit> keyframe;
  std::vector<EncodedAccessUnit> bootstrap;
};

class capture_pipeline : public CaptureSimulator {
public:
  using Act = std::function<void(async::watch::Sender<bool>&)>;
  using StartAct = std::function<asio::awaitable<void>(async::watch::Sender<bool>&)>;

  // One run; `act` runs with the sender of `disconnected` after every unit that arrives (a
  // change notified while the run is busy publishing is not seen by it); `at_start` is awaited
  // once right after the run was started.
  RunResult run_once(Act act = {}, StartAct at_start = {}) {
    // The coroutine takes what it needs as parameters because those live in its own frame, while
    // captures would live only as long as the lambda object.
    return run(
        [](capture_pipeline& test, Act act, StartAct at_start) -> asio::awaitable<RunResult> {
          // The receiver exists before the run is spawned, so the first unit cannot slip past it.
          // The run gets the only sender, and the channel closes once the run lets go of it, which
          // is what ends the loop below.
          auto [sender, receiver] =
              async::broadcast::channel<EncodedAccessUnit>(kVideoBroadcastCapacity);
          auto keyframe = std::make_shared<KeyframeCache>();
          auto bootstrap = std::make_shared<BootstrapQueue>();
          auto [disconnect, disconnected] = async::watch::channel<bool>(false);
          auto task = async::spawn(run_capture_pipeline(
              test.runtime(), test.serial, std::move(sender), keyframe, bootstrap,
              std::move(disconnected),
              std::make_shared<IdleForwarders>(
                  async::Runtime::of(co_await asio::this_coro::executor).executor())));
          RunResult result;
          if (at_start)
            co_await at_start(disconnect);
          // An error other than closed means units were missed, not that the run is over, so the
          // loop goes on receiving.
          for (;;) {
            auto unit = co_await receiver.recv();
            if (!unit) {
              if (unit.error().kind() == async::broadcast::RecvError::Kind::closed)
                break;
              continue;
            }
            result.units.push_back(*unit);
            if (act)
              act(disconnect);
          }
          // Joining first makes sure the run no longer writes to the cache and the queue read
          // below. A task that failed to finish has no Status of its own, so the join error's
          // message becomes the status.
          auto joined = co_await task.join();
          result.status = joined ? *joined : fail(joined.error().message);
          result.keyframe = keyframe->unit;
          result.bootstrap.assign(bootstrap->units.begin(), bootstrap->units.end());
          co_return result;
        }(*this, std::move(act), std::move(at_start)));
  }

  // Call before run_once: the phone then knows this one encoder and the directive waiting for it
  // is already taken, so the run launches with it, as the video_encoder option in the rejection
  // test shows.
  void make_current(const std::string& encoder) {
    adaptation->discover(serial, "volatile:" + serial, {{encoder, "hardware"}});
    (void)adaptation->take_directive(serial);
  }
};

TEST_F(capture_pipeline, publishes_numbered_units_from_the_first_keyframe_to_the_stream_end) {
  live_video(50, 10);
  server->configure([](auto& config) { config.live.end_after = 25; });
  const auto result = run_once();
  ASSERT_TRUE(result.status) << result.status.error().message;
  ASSERT_EQ(result.units.size(), 25u);
  // Index i is zero-based and sequences start at 1, so the keyframes at i = 0, 10 and 20 carry the
  // sequences 1, 11 and 21.
  for (std::size_t i = 0; i < result.units.size(); ++i) {
    EXPECT_EQ(result.units[i].frame_sequence, i + 1);
    EXPECT_EQ(result.units[i].is_keyframe, i % 10 == 0) << i;
  }
  ASSERT_TRUE(result.keyframe);
  EXPECT_EQ(result.keyframe->frame_sequence, 21u);
  // The queue starts over at each keyframe: after 25 units it holds 21 to 25, which is five.
  ASSERT_EQ(result.bootstrap.size(), 5u);
  EXPECT_EQ(result.bootstrap.front().frame_sequence, 21u);
  // The cache and the queue share the published bytes.
  EXPECT_EQ(result.bootstrap.front().bytes, result.units[20].bytes);
  // The first unit carries the parameter sets.
  const auto& first = *result.units[0].bytes;
  // Bytes 0 to 3 are the Annex B start code 00 00 00 01, so byte 4 is the first NAL header; type 7
  // is a sequence parameter set.
  EXPECT_EQ(first[4] & 0x1F, 7);

  const auto words = launch_line_on_phone();
  ASSERT_GE(words.size(), 6u);
  // The scid is matched by its form, eight hex digits; the options after it are compared word for
  // word, in order.
  EXPECT_TRUE(std::regex_match(words[5], std::regex("scid=[0-9a-f]{8}"))) << words[5];
  const std::vector<std::string> options(words.begin() + 6, words.end());
  EXPECT_EQ(options, (std::vector<std::string>{
                         "log_level=warn", "tunnel_forward=true", "audio=false", "control=false",
                         "cleanup=false", "raw_stream=true", "video_codec=h264", "max_size=900",
                         "max_fps=20", "video_bit_rate=2000000",
                         "video_codec_options=i-frame-interval=1,profile=1,level=2048"}));
  EXPECT_TRUE(forwards_become_empty());
  EXPECT_EQ(runtime().capture_start_gate->counters(), (CaptureStartGateCounters{0, 6, 6, 0, 1}));
  // Keyframes and every 20th unit are reported.
  std::vector<std::uint64_t> reported;
  for (const auto& [name, details] : events.all()) {
    if (name == "VIDEO_FRAME_CAPTURE")
      reported.push_back(details["frameSequence"].get<std::uint64_t>());
  }
  // 1, 11 and 21 are the keyframes, and 20 is the one multiple of 20 among 25 units.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 11, 20, 21}));
}

TEST_F(capture_pipeline, the_observer_gets_each_unit_with_the_read_that_completed_it) {
  struct Seen {
    std::uint64_t sequence;
    std::chrono::steady_clock::time_point read;
    std::chrono::steady_clock::time_point captured;
  };
  // The lock covers both the observer's writes and the reading in the test body, so neither
  // depends on which thread the run publishes from.
  std::mutex mutex;
  std::vector<Seen> seen;
  settings.published_unit_observer = [&](std::string_view phone, const EncodedAccessUnit& unit,
                                         std::chrono::steady_clock::time_point read) {
    EXPECT_EQ(phone, serial);
    const std::lock_guard lock(mutex);
    seen.push_back({unit.frame_sequence, read, unit.captured_at});
  };
  live_video(50, 10);
  server->configure([](auto& config) { config.live.end_after = 12; });
  const auto result = run_once();
  ASSERT_TRUE(result.status) << result.status.error().message;
  ASSERT_EQ(result.units.size(), 12u);
  const auto writes = server->record().video_writes;
  const std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 12u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].sequence, i + 1);
    EXPECT_LE(seen[i].read, seen[i].captured) << i;
    // A unit is complete once the next one begins to arrive (the last one at the stream's
    // end), which the server writes only after it noted its write of this one.
    ASSERT_LT(i, writes.size());
    EXPECT_GT(seen[i].read, writes[i]) << i;
  }
}

// The phone's server fails for this encoder, so the run must end with the start error, drop the
// encoder as current and count a penalty at the start gate. The launch line shows that the
// candidate was passed on, as the last option.
TEST_F(capture_pipeline, a_candidate_that_cannot_start_is_rejected) {
  live_video();
  server->configure([](auto& config) { config.live.failing_encoders = {"broken.encoder"}; });
  make_current("broken.encoder");
  const auto result = run_once();
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().message.starts_with("video stream did not become ready: "))
      << result.status.error().message;
  EXPECT_EQ(events.last("ENCODER_ADAPT_REJECT")["encoder"], "broken.encoder");
  EXPECT_EQ(adaptation->current_encoder(serial), std::nullopt);
  EXPECT_EQ(runtime().capture_start_gate->counters().penalty, 1u);
  EXPECT_TRUE(forwards_become_empty());
  EXPECT_EQ(launch_line_on_phone().back(), "video_encoder=broken.encoder");
}

TEST_F(capture_pipeline, ends_with_the_reason_of_each_restart) {
  // event is null where the restart does not come from the adaptation, and the event check is then
  // skipped.
  struct Case {
    std::string name;
    std::function<void(capture_pipeline&, async::watch::Sender<bool>&)> act;
    std::string_view text;
    const char* event;
  };
  // Each adaptation case sets its directive before it notifies, so that a run woken by the
  // notification finds one to act on.
  const std::vector<Case> cases{
      {"captures stopped", [](auto&, auto& disconnect) { disconnect.send(true); },
       kTransportDisconnected, nullptr},
      {"candidate to try",
       [](capture_pipeline& test, auto&) {
         test.adaptation->set_directive(test.serial, directive::Try{"c2.qti.avc.encoder"});
         test.adaptation->adaptation_changed().notify_waiters();
       },
       kCandidateRestart, "ENCODER_ADAPT_TRY"},
      {"default to restore",
       [](capture_pipeline& test, auto&) {
         test.adaptation->set_directive(test.serial, directive::Fallback{"verification_failed"});
         test.adaptation->adaptation_changed().notify_waiters();
       },
       kDefaultRestore, "ENCODER_ADAPT_FALLBACK"},
      {"rediscovery while streaming",
       [](capture_pipeline& test, auto&) {
         test.adaptation->set_directive(test.serial, directive::Rediscover{});
         test.adaptation->adaptation_changed().notify_waiters();
       },
       kCandidateSelected, "ENCODER_ADAPT_DISCOVER"},
  };
  live_video(50, 5);
  for (const auto& c : cases) {
    // The cases share one fixture, so the events and the adaptation state of the previous case are
    // cleared; otherwise its event or directive could count for this one.
    events.clear();
    adaptation->forget(serial);
    auto act = [&](async::watch::Sender<bool>& disconnect) { c.act(*this, disconnect); };
    const auto result = run_once(act);
    ASSERT_FALSE(result.status) << c.name;
    EXPECT_EQ(result.status.error().message, c.text) << c.name;
    if (c.event) {
      EXPECT_NE(events.last(c.event), nullptr) << c.name;
    }
    EXPECT_TRUE(forwards_become_empty()) << c.name;
  }
}

TEST_F(capture_pipeline, only_an_adaptive_encoder_must_deliver_its_first_unit_in_time) {
  live_video();
  // No unit ever completes, so run_once would never call act; the second half therefore ends its
  // run through at_start.
  server->configure([](auto& config) { config.live.no_complete_unit = true; });
  settings.first_frame_timeout = 300ms;
  make_current("c2.qti.avc.encoder");
  auto result = run_once();
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message, kFirstFrameTimeout);
  EXPECT_EQ(events.last("ENCODER_ADAPT_REJECT")["reason"], kFirstFrameTimeoutReason);

  // On the default encoder the same stream runs until something else ends it. The run waits
  // for adaptation changes only once streaming, after any deadline of its own was set; a wait
  // of the whole first-frame timeout from then on outlasts that deadline.
  adaptation->forget(serial);
  // Drops the rejection of the first half, so that the last check can show that the second half
  // made none.
  events.clear();
  // The lambda is a coroutine that uses its capture after suspending; run_once keeps the function
  // object in its own frame until the await is done, so the capture stays valid.
  result = run_once({}, [this](async::watch::Sender<bool>& disconnect) -> asio::awaitable<void> {
    while (adaptation->adaptation_changed().waiter_count() == 0)
      co_await kavro::async::testing::yield();
    co_await async::sleep(settings.first_frame_timeout);
    disconnect.send(true);
  });
  ASSERT_FALSE(result.status);
  EXPECT_EQ(result.status.error().message, kTransportDisconnected);
  EXPECT_EQ(events.last("ENCODER_ADAPT_REJECT"), nullptr);
}

TEST_F(capture_pipeline, the_identity_needs_two_properties) {
  const auto identity = run(read_device_identity(adb(), serial));
  // The simulated phone answers ro.serialno and the product properties.
  EXPECT_FALSE(identity.starts_with("volatile:")) << identity;
  EXPECT_NE(identity.find("ro.serialno="), std::string::npos) << identity;
  // An adb that cannot be started yields no properties, and the identity falls back to the serial
  // under the volatile prefix.
  EXPECT_EQ(run(read_device_identity(adb_at("/no/such/adb"), serial)), "volatile:" + serial);
}

} // namespace
} // namespace kavro::host::testing
