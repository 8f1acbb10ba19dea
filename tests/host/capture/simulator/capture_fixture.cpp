/*
 * Prepares a case's settings and sinks, builds its host runtime at the first call of runtime(),
 * and takes it down in a fixed order. TearDown stops the captures, waits until no task shares the
 * runtime's state, drops the runtime and only then lets the base fixture go. The wait matters
 * because tasks use the adaptation and events, which belong to the fixture.
 */
#include "tests/host/capture/simulator/capture_fixture.hpp"

#include "core/async/runtime.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/capture_registry.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/waiting.hpp"

#include <set>
#include <string>

namespace kavro::host::testing {

void CaptureSimulator::SetUp() {
  MirrorSimulator::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here.
  if (IsSkipped() || HasFatalFailure())
    return;
  folder = std::make_unique<kavro::testing::TempFolder>();
  adaptation = std::make_unique<EncoderAdaptationCache>(
      clock, events.sink(), folder->path() / "host" / "encoder-adaptation-v1.json",
      async::default_runtime().blocking_executor(), parts.control_activity);
  // The context gets a pointer that does not own the cache; the fixture must keep it alive until
  // the captures have ended.
  parts.make_adaptation = borrowed_adaptation(*adaptation);
  parts.events = events.sink();
  // Starts are slow on a busy machine: only a case that checks a readiness limit shortens it.
  settings.ready_timeout = kavro::testing::kGenerousLimit;
  settings.first_frame_timeout = kavro::testing::kGenerousLimit;
  settings.restart_backoff = 5ms;
  settings.probe_pause = 20ms;
  settings.audio_retry_pause = 35ms;
  settings.audio_ready_timeout = kavro::testing::kGenerousLimit;
}

namespace {

// Serials are copied under each lock, and both locks are released before any capture is stopped.
// The set gives a phone with video and audio a single stop.
boost::asio::awaitable<void> stop_every_capture(HostRuntime runtime) {
  std::set<std::string> serials;
  {
    auto video = co_await runtime.video_captures->lock.lock();
    for (const auto& [serial, entry] : runtime.video_captures->entries)
      serials.insert(serial);
  }
  {
    auto audio = co_await runtime.audio_captures->lock.lock();
    for (const auto& [serial, entry] : runtime.audio_captures->entries)
      serials.insert(serial);
  }
  for (const auto& serial : serials)
    co_await stop_device_captures(runtime, serial);
}

// Only the fixture's own copy is left.
bool held_only_here(const HostRuntime& runtime) {
  // The runtime comes by reference because a copy would raise each count to 2 and the wait would
  // never end well. The gate may be null.
  return runtime.video_captures.use_count() == 1 && runtime.audio_captures.use_count() == 1 &&
         runtime.settings.use_count() == 1 &&
         (!runtime.capture_start_gate || runtime.capture_start_gate.use_count() == 1);
}

} // namespace

void CaptureSimulator::TearDown() {
  if (runtime_) {
    run(stop_every_capture(*runtime_));
    EXPECT_TRUE(async::testing::eventually([&] { return held_only_here(*runtime_); }))
        << "a capture task outlived its case";
    runtime_.reset();
  }
  MirrorSimulator::TearDown();
}

HostRuntime& CaptureSimulator::runtime() {
  if (!runtime_)
    runtime_ = make_host_runtime(test_host_context(parts), adb_path(), server_file(), settings);
  return *runtime_;
}

void CaptureSimulator::live_video(double fps, int idr_every) {
  server->configure([&](phonesim::scrcpy::ServerConfig& config) {
    config.live.enabled = true;
    config.live.fps = fps;
    config.live.idr_every = idr_every;
  });
}

} // namespace kavro::host::testing
