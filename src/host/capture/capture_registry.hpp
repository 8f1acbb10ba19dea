#pragma once

// Subscribing to a phone's shared captures, copying what a late consumer needs to start
// decoding, and tearing a phone's streaming down. The first subscription starts the capture,
// which restarts after failures (backing off up to 8 s) while somebody listens and adb reports
// the phone in the state "device".

#include "host/capture/host_runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro::host {

// Every consumer shares one capture per phone; the focus flag does not change that.
boost::asio::awaitable<VideoReceiver>
subscribe_video_capture(HostRuntime runtime, std::string serial, bool focused = false);
// A forwarder's subscription: the units, and the capture's set of idle forwarders that the
// forwarder joins while it has caught up (null when no capture task publishes).
struct VideoForwarding {
  VideoReceiver units;
  std::shared_ptr<IdleForwarders> idle;
};
boost::asio::awaitable<VideoForwarding> subscribe_video_forwarding(HostRuntime runtime,
                                                                   std::string serial);
// Takes and drops every unit already queued for `video` (a lag skips on to the oldest kept one)
// until none is left or the capture has ended: units that piled up while a consumer connected
// are not worth sending.
void drop_queued_units(VideoReceiver& video);
// Receives and drops the phone's units until its capture closes: a subscription that keeps the
// capture running without consuming it.
boost::asio::awaitable<void> keep_capture_warm(VideoReceiver receiver);
// Oldest first; empty without a capture.
boost::asio::awaitable<std::vector<EncodedAccessUnit>> snapshot_video_bootstrap(HostRuntime runtime,
                                                                                std::string serial);
boost::asio::awaitable<std::optional<EncodedAccessUnit>> cached_video_keyframe(HostRuntime runtime,
                                                                               std::string serial);

// Ends the phone's video and audio capture entries and forgets its encoder adaptation state.
boost::asio::awaitable<void> stop_device_captures(HostRuntime runtime, std::string serial);
// stop_device_captures on the context's shared runtime, then the phone's persistent control
// session goes from the context's registry.
boost::asio::awaitable<void> release_device_streaming(HostContext context,
                                                      std::filesystem::path adb_path,
                                                      std::filesystem::path scrcpy_server_path,
                                                      std::string serial);

// True when adb reports the phone in the state "device": up to three "get-state" probes,
// `pause` apart. Never fails.
boost::asio::awaitable<bool>
query_adb_device_state(adb::AdbTool adb, std::string serial,
                       std::chrono::nanoseconds pause = std::chrono::milliseconds(300));

// The task body that serves one video entry.
boost::asio::awaitable<void> run_video_capture(HostRuntime runtime, std::string serial,
                                               VideoSender sender,
                                               std::shared_ptr<KeyframeCache> keyframe_cache,
                                               std::shared_ptr<BootstrapQueue> bootstrap_queue,
                                               async::watch::Receiver<bool> disconnected,
                                               Uuid capture_id,
                                               std::shared_ptr<IdleForwarders> idle_forwarders);

} // namespace kavro::host
