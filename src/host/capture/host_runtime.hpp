#pragma once

// What every capture of a host context shares: the context, the packaged tools, the capture
// registries, the start gate and the captures' threads. Every copy shares the same registries,
// gate and threads.

#include "core/async/task.hpp"
#include "core/result.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/detail/capture_homes.hpp"
#include "host/capture/detail/start_gate.hpp"
#include "host/capture/host_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace kavro::host {

class EncoderAdaptationCache;

// Told of each unit a capture publishes, just before its broadcast, with the instant the socket
// read that completed it returned. Runs on the capture's task: it must not block.
using PublishedUnitObserver =
    std::function<void(std::string_view serial, const EncodedAccessUnit& unit,
                       std::chrono::steady_clock::time_point completed_by_read)>;

// What the program runs with; tests hand their own runtime shorter waits.
struct CaptureSettings {
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(20);
  std::chrono::nanoseconds first_frame_timeout = std::chrono::seconds(8);
  // Restart waits are this times 2^min(restarts, 4).
  std::chrono::nanoseconds restart_backoff = std::chrono::milliseconds(500);
  std::chrono::nanoseconds probe_pause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds audio_retry_pause = std::chrono::milliseconds(350);
  std::chrono::nanoseconds audio_ready_timeout = std::chrono::seconds(8);
  // How long one write of the video fan-out may take, and its pause before joining again.
  std::chrono::nanoseconds fan_out_write_limit = std::chrono::milliseconds(350);
  std::chrono::nanoseconds fan_out_rejoin_pause = std::chrono::milliseconds(80);
  // For measurements of the capture's latency; none in the program.
  PublishedUnitObserver published_unit_observer;
};

// The capture task reads the context's time and sleeps on it between runs; events go to its log
// and the encoder is the context's adaptation's choice.
struct HostRuntime {
  HostContext context;
  // The packaged adb, run through the context's private adb.
  adb::AdbTool adb;
  std::filesystem::path scrcpy_server_path;
  std::shared_ptr<VideoCaptureRegistry> video_captures;
  std::shared_ptr<AudioCaptureRegistry> audio_captures;
  std::shared_ptr<CaptureStartGate> capture_start_gate;
  std::shared_ptr<const CaptureSettings> settings = std::make_shared<const CaptureSettings>();
  // Which of the context's capture threads each phone's video capture and its viewers'
  // forwarders run on.
  std::shared_ptr<CaptureHomes> capture_homes;
};

// The adaptation made with the context, or why it could not be made.
Result<EncoderAdaptationCache*> adaptation_of(const HostRuntime& runtime);
// Counts a control event as activity on its phone for the context's encoder adaptation.
void observe_control_activity(const HostContext& context, std::string_view serial);
void observe_control_activity(const HostRuntime& runtime, std::string_view serial);
void log_capture_event(const HostRuntime& runtime, std::string_view name,
                       const json::Value& details);

// The context's captures, run with the two paths given, the adb through the context's private adb.
HostRuntime shared_host_runtime(const HostContext& context, std::filesystem::path adb_path,
                                std::filesystem::path scrcpy_server_path);

// Registries of its own, for tests that must not share the context's.
HostRuntime make_host_runtime(HostContext context, std::filesystem::path adb_path,
                              std::filesystem::path scrcpy_server_path,
                              CaptureSettings settings = {});

// Starts `work` on the capture thread of the phone, which keeps its place there until the work
// ends: how the phone's capture and its viewers' forwarders come to share one thread.
template <class T>
async::Task<T> spawn_at_capture_home(const HostRuntime& runtime, std::string_view serial,
                                     boost::asio::awaitable<T> work) {
  return spawn_in_place(runtime.capture_homes->take(serial), std::move(work));
}

} // namespace kavro::host
