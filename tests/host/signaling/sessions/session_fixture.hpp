#pragma once

// Viewer sessions against the real adb server, a simulated phone with live video and the
// webrtcbin viewer: the signaling writer's queue is the test's, and so are the event sink and
// every short limit.

#include "core/json/value.hpp"
#include "host/signaling/detail/shard_session.hpp"
#include "host/signaling/peer_session.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/simulator/capture_fixture.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "tests/support/waiting.hpp"
#include "webrtc/connection.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::host::testing {

class ViewerSessionSimulator : public CaptureSimulator {
public:
  void SetUp() override {
    CaptureSimulator::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    auto [sender, receiver] = async::mpsc::channel<std::string>(kSignalingQueueCapacity);
    writer = std::move(sender);
    outgoing.emplace(std::move(receiver));
    parts.control_sessions = &sessions;
    uploads_root = runtime_root_at(folder->path());
    parts.runtime_root = uploads_root.get();
  }

  // Live video the viewer can decode: the test picture's units, looped at 20 fps.
  void decodable_live_video() {
    std::vector<std::string> units;
    for (const auto& unit : peers::make_h264_access_units(30))
      units.emplace_back(unit.begin(), unit.end());
    server->configure([&](phonesim::scrcpy::ServerConfig& config) {
      config.live.enabled = true;
      config.live.fps = 20;
      config.live.units = units;
    });
  }

  // Sound the viewer can decode: a tone's Opus packets, looped.
  void looped_sound() {
    std::vector<std::string> packets;
    for (const auto& packet : peers::make_opus_packets(25))
      packets.emplace_back(packet.begin(), packet.end());
    server->configure([&](phonesim::scrcpy::ServerConfig& config) {
      config.audio_packets = packets;
      config.audio_loop = true;
    });
  }
  // Servers the phone started with an audio stream.
  std::size_t audio_launches() const {
    std::size_t launches = 0;
    for (const auto& launch : server->record().launches)
      launches += launch.options.count("audio_codec");
    return launches;
  }

  // The next message the sessions queued for the cloud, within `limit`.
  std::optional<json::Value> next_signal(std::chrono::milliseconds limit = kavro::testing::kHang) {
    std::optional<std::string> text;
    const bool queued = async::testing::eventually(
        [&] {
          if (auto next = outgoing->try_recv())
            text = std::move(*next);
          return text.has_value();
        },
        limit);
    if (!queued)
      return std::nullopt;
    return json::Value::parse(*text);
  }
  // Nothing more was queued.
  bool nothing_sent() { return !outgoing->try_recv().has_value(); }

  ShardSessionOptions shard_options() {
    ShardSessionOptions options;
    options.control.rule.persistent.session_limits = mirror::testing::generous_session_limits();
    options.control.rule.fallback.clipboard_limits = mirror::testing::generous_clipboard_limits();
    options.files.session_limits = mirror::testing::generous_session_limits();
    return options;
  }
  ShardSession shard_session(std::vector<ShardDevice> devices, std::string sdp) {
    return {session_id, std::move(sdp), std::move(devices), {},
            runtime(),  adb_path(),     server_file(),      writer};
  }
  OfferSession offer_session(std::string sdp, bool focus, FirstSampleSender first_sample = {}) {
    return {session_id, std::move(sdp), serial,    {},     focus,
            adb_path(), server_file(),  runtime(), writer, std::move(first_sample)};
  }
  static bool no_peer_left() {
    return async::testing::eventually([] { return webrtc::live_peer_connections() == 0; });
  }

  Uuid session_id = Uuid::new_v4();
  SignalingWriter writer;
  std::optional<async::mpsc::Receiver<std::string>> outgoing;
  // Uploads wait in its "cache/temp", in the case's folder.
  std::unique_ptr<shell::RuntimeRootSlot> uploads_root;
  // Where the process's own registry keeps its sessions.
  mirror::PersistentControlSessionMap sessions{async::interactive_runtime()};
};

} // namespace kavro::host::testing
