#pragma once

// The process-wide host streaming context: the packaged tools and the objects every capture
// shares. Every copy shares the same registries and gate.

#include "core/async/time.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/start_gate.hpp"
#include "mirror/host_events.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace kavro::host {

class EncoderAdaptationCache;

// What the program runs with; tests hand their own context shorter waits, an adaptation and an
// event sink of its own.
struct CaptureSettings {
  // The process's adaptation when null.
  EncoderAdaptationCache* adaptation = nullptr;
  // The host diagnostics log when empty.
  mirror::HostEventLog events;
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds first_frame_timeout = std::chrono::seconds(8);
  // Restart waits are this times 2^min(restarts, 4).
  std::chrono::nanoseconds restart_backoff = std::chrono::milliseconds(500);
  // Where the capture task reads the time and sleeps between runs.
  const async::TimeSource* time = &async::steady_time();
  std::chrono::nanoseconds probe_pause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds audio_retry_pause = std::chrono::milliseconds(350);
  std::chrono::nanoseconds audio_ready_timeout = std::chrono::seconds(8);
  // How long one write of the video fan-out may take, and its pause before joining again.
  std::chrono::nanoseconds fan_out_write_limit = std::chrono::milliseconds(350);
  std::chrono::nanoseconds fan_out_rejoin_pause = std::chrono::milliseconds(80);
};

struct HostRuntime {
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  std::shared_ptr<VideoCaptureRegistry> video_captures;
  std::shared_ptr<AudioCaptureRegistry> audio_captures;
  std::shared_ptr<CaptureStartGate> capture_start_gate;
  std::shared_ptr<const CaptureSettings> settings = std::make_shared<const CaptureSettings>();
};

EncoderAdaptationCache& adaptation_of(const HostRuntime& runtime);
void log_capture_event(const HostRuntime& runtime, std::string_view name,
                       const json::Value& details);

// The first call creates the context from its two paths; later calls ignore theirs and return a
// copy of the existing one.
HostRuntime clone_host_runtime(std::filesystem::path adb_path,
                               std::filesystem::path scrcpy_server_path);

// A context of its own, for tests that must not share the process's registries.
HostRuntime make_host_runtime(std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path,
                              CaptureSettings settings = {});

} // namespace kavro::host
