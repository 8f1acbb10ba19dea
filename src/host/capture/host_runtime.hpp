#pragma once

// The process-wide host streaming context: the packaged tools and the objects every capture
// shares. Every copy shares the same registries and gate.

#include "host/capture/capture_entries.hpp"
#include "host/capture/start_gate.hpp"

#include <filesystem>
#include <memory>

namespace kavro::host {

struct HostRuntime {
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  std::shared_ptr<VideoCaptureRegistry> video_captures;
  std::shared_ptr<AudioCaptureRegistry> audio_captures;
  std::shared_ptr<CaptureStartGate> capture_start_gate;
};

// The first call creates the context from its two paths; later calls ignore theirs and return a
// copy of the existing one.
HostRuntime clone_host_runtime(std::filesystem::path adb_path,
                               std::filesystem::path scrcpy_server_path);

// A context of its own, for tests that must not share the process's registries.
HostRuntime make_host_runtime(std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path);

} // namespace kavro::host
