#include "host/capture/simulator/capture_fixture.hpp"

#include "support/temp_folder.hpp"

namespace kavro::host::testing {

void CaptureSimulator::SetUp() {
  MirrorSimulator::SetUp();
  if (IsSkipped() || HasFatalFailure())
    return;
  folder = std::make_unique<kavro::testing::TempFolder>();
  adaptation = std::make_unique<EncoderAdaptationCache>(
      clock, events.sink(), folder->path() / "host" / "encoder-adaptation-v1.json");
  settings.adaptation = adaptation.get();
  settings.events = events.sink();
  settings.ready_timeout = 5s;
  settings.first_frame_timeout = 8s;
  settings.restart_backoff = 5ms;
  settings.probe_pause = 20ms;
  settings.audio_retry_pause = 35ms;
  settings.audio_ready_timeout = 1500ms;
}

HostRuntime& CaptureSimulator::runtime() {
  if (!runtime_)
    runtime_ = make_host_runtime(adb_path(), server_file(), settings);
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
