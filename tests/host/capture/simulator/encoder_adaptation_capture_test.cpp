// Encoder adaptation end to end: a phone whose default encoder is slow under remote control
// gets its other encoders tried through real capture restarts, keeps the clearly better one,
// and a later capture starts on it from the cache file.
#include "core/async/runtime.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/detail/capture_pipeline.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/support/waiting.hpp"

#include <atomic>
#include <thread>

namespace kavro::host::testing {
namespace {

namespace asio = boost::asio;

class encoder_adaptation_capture : public CaptureSimulator {
public:
  // The serial's names of the adaptation events, in order, with the encoder where one is named.
  std::vector<std::string> adaptation_steps() {
    std::vector<std::string> steps;
    for (const auto& [name, details] : events.all()) {
      if (!name.starts_with("ENCODER_ADAPT_") || name == "ENCODER_ADAPT_OBSERVE" ||
          name == "ENCODER_ADAPT_VERIFY" || name == "ENCODER_ADAPT_FIRST_FRAME")
        continue;
      std::string step = name.substr(14);
      if (details.contains("encoder") && details["encoder"].is_string())
        step += " " + details["encoder"].get<std::string>();
      steps.push_back(step);
    }
    return steps;
  }

  // Outside a trial, or once the phone runs a server launched with the encoder on trial.
  bool candidate_capture_is_up() {
    const auto state = adaptation->state(serial).value();
    if (!state || state->phase != AdaptationPhase::Verifying || !state->encoder)
      return true;
    const auto launches = server->record().launches;
    if (launches.empty() || launches.back().exit_code)
      return false;
    const auto encoder = launches.back().options.find("video_encoder");
    return encoder != launches.back().options.end() && encoder->second == *state->encoder;
  }
};

TEST_F(encoder_adaptation_capture, a_slow_default_encoder_is_replaced_and_remembered) {
  const auto cache_path = folder->path() / "host" / "encoder-adaptation-v1.json";
  // The adaptation measures on the real clock here: the phone's encoders deliver their rates.
  adaptation = std::make_unique<EncoderAdaptationCache>(
      system_clock(), events.sink(), cache_path, async::default_runtime().blocking_executor());
  parts.make_adaptation = borrowed_adaptation(*adaptation);
  server->configure([](phonesim::scrcpy::ServerConfig& config) {
    config.live.enabled = true;
    config.live.fps = 2;
    config.live.fps_by_encoder = {{"c2.qti.avc.encoder", 3}, {"OMX.google.h264.encoder", 12}};
  });
  auto receiver = run(subscribe_video_capture(runtime(), serial));
  // A viewer controlling the phone: a control event every 200 ms. While a candidate's capture is
  // still being restarted the viewer holds back, so that a slow restart on a busy machine is not
  // measured as the candidate's frame rate.
  std::atomic<bool> accepted{false};
  std::thread control([&] {
    const auto give_up = std::chrono::steady_clock::now() + kavro::testing::kHang;
    while (!accepted && std::chrono::steady_clock::now() < give_up) {
      if (candidate_capture_is_up())
        adaptation->observe(serial);
      std::this_thread::sleep_for(200ms);
    }
  });
  accepted = async::testing::eventually(
      [&] { return adaptation->state(serial).value()->phase == AdaptationPhase::Accepted; });
  accepted = true;
  control.join();
  std::string log;
  for (const auto& [name, details] : events.all())
    log += name + " " + details.dump() + "\n";
  ASSERT_EQ(adaptation->state(serial).value()->phase, AdaptationPhase::Accepted) << log;
  EXPECT_EQ(adaptation_steps(),
            (std::vector<std::string>{"DEGRADED", "DISCOVER", "TRY c2.qti.avc.encoder",
                                      "REJECT c2.qti.avc.encoder", "TRY OMX.google.h264.encoder",
                                      "ACCEPT OMX.google.h264.encoder"}));
  const auto identity = run(read_device_identity(adb(), serial));
  const auto cache_write = adaptation->last_cache_write();
  ASSERT_TRUE(cache_write);
  EXPECT_TRUE(run(cache_write->written()));
  EXPECT_EQ(
      kavro::testing::read_file(cache_path),
      "{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"identity\": \"" + identity +
          "\",\n      \"last_serial\": \"" + serial +
          "\",\n      \"encoder\": \"OMX.google.h264.encoder\",\n"
          "      \"capability_fingerprint\": \"scrcpy=3.3.4;OMX.google.h264.encoder:software|"
          "c2.qti.avc.encoder:hardware\",\n      \"scrcpy_version\": \"3.3.4\"\n    }\n  ]\n}");
  EXPECT_EQ(launch_line_on_phone().back(), "video_encoder=OMX.google.h264.encoder");
  receiver = {};
  run(stop_device_captures(runtime(), serial));

  // A later run of the program starts the phone on the cached encoder at once.
  events.clear();
  auto later = std::make_unique<EncoderAdaptationCache>(
      system_clock(), events.sink(), cache_path, async::default_runtime().blocking_executor());
  auto later_parts = parts;
  later_parts.make_adaptation = borrowed_adaptation(*later);
  auto later_runtime =
      make_host_runtime(test_host_context(later_parts), adb_path(), server_file(), settings);
  run([](HostRuntime runtime, std::string serial) -> asio::awaitable<void> {
    auto fresh = co_await subscribe_video_capture(runtime, serial);
    auto unit = co_await fresh.recv();
    EXPECT_TRUE(unit);
    co_await stop_device_captures(runtime, serial);
  }(later_runtime, serial));
  EXPECT_EQ(adaptation_steps(), std::vector<std::string>{"CACHE_HIT OMX.google.h264.encoder"});
  EXPECT_EQ(launch_line_on_phone().back(), "video_encoder=OMX.google.h264.encoder");
}

} // namespace
} // namespace kavro::host::testing
