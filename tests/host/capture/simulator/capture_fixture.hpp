#pragma once

// Host capture against the real adb server and a simulated phone whose scrcpy server sends live
// video; every case has a host context, an adaptation and an event record of its own.

#include "host/capture/encoder_adaptation.hpp"
#include "host/capture/host_runtime.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_folder.hpp"

#include <chrono>
#include <memory>

namespace kavro::host::testing {

using namespace std::chrono_literals;
using kavro::testing::RecordedEvents;

class CaptureSimulator : public mirror::testing::MirrorSimulator {
public:
  void SetUp() override;
  // Stops every capture of the case's context and waits until no task holds it: capture tasks
  // run on the process's runtime and reach this fixture's settings, events and adaptation cache.
  void TearDown() override;

  // A runtime with short waits, made at the first call on a context of `parts`; a case adjusts
  // both before.
  HostRuntime& runtime();
  CaptureSettings settings;
  HostContextParts parts;

  ManualClock clock;
  RecordedEvents events;
  std::unique_ptr<kavro::testing::TempFolder> folder;
  std::unique_ptr<EncoderAdaptationCache> adaptation;

  // Live video at `fps` with an IDR every `idr_every` units.
  void live_video(double fps = 50, int idr_every = 10);

private:
  std::optional<HostRuntime> runtime_;
};

} // namespace kavro::host::testing
