#pragma once

// A shard session with the webrtcbin viewer and a simulated phone ("device-1"), a second phone
// ("device-2") when a case asks for one, and the frames the viewer sends on the two channels.
#include "core/async/task.hpp"
#include "core/crypto.hpp"
#include "host/channels/detail/file_channel.hpp"
#include "tests/host/signaling/sessions/session_fixture.hpp"
#include "tests/support/private_adb_phones.hpp"
#include "tests/support/waiting.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace kavro::host::testing {

inline constexpr const char* kShardDevice = "device-1";
inline constexpr const char* kSecondDevice = "device-2";
inline constexpr const char* kControlLabel = "zelt-shard-control-v1";
inline constexpr const char* kFileLabel = "zelt-shard-file-v1";
// The largest file frame the channel carries, and so the content of the largest chunk frame.
inline constexpr std::size_t kLargestFileFrame = 81920;
inline constexpr std::size_t kLargestChunk = kLargestFileFrame - 1 - kTransferIdLength;
// What the host may hold of a viewer's unread file-channel messages.
inline constexpr long kHeldMessageKib = 16 * 1024;

inline std::vector<std::uint8_t> shard_bytes(std::string_view text, std::uint8_t type = 0) {
  std::vector<std::uint8_t> out;
  if (type != 0)
    out.push_back(type);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

inline std::vector<std::uint8_t> id_frame(std::uint8_t type, const Uuid& id,
                                          std::string_view content = {}) {
  std::vector<std::uint8_t> out{type};
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline std::string tap_envelope(std::int64_t sequence, int x, int y,
                                std::string_view device = kShardDevice) {
  return R"({"device_id":")" + std::string(device) + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"event":{"type":"tap","payload":{"x":)" + std::to_string(x) + R"(,"y":)" +
         std::to_string(y) + "}}}";
}

inline std::string file_begin(const Uuid& id, std::string_view name, std::uint64_t size) {
  return R"({"transfer_id":")" + id.to_string() + R"(","device_id":"device-1","file_name":")" +
         std::string(name) + R"(","kind":"file","size":)" + std::to_string(size) + "}";
}

// The x of each touch (press and release alike) the phone's server read, in the order read.
inline std::vector<std::uint32_t> touch_xs(const phonesim::scrcpy::ServerRecord& record) {
  std::vector<std::uint32_t> xs;
  for (const auto& control : record.controls)
    xs.push_back(control.x);
  return xs;
}

// The presses and releases at that point among what the phone's server read.
inline std::size_t touches_at(const phonesim::scrcpy::ServerRecord& record, std::uint32_t x,
                              std::uint32_t y) {
  return static_cast<std::size_t>(
      std::count_if(record.controls.begin(), record.controls.end(),
                    [&](const auto& control) { return control.x == x && control.y == y; }));
}

// The SHA-256 of a file, read in pieces.
inline std::string file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256 digest;
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
  return digest.finish_hex();
}

class ShardSessionRun : public ViewerSessionSimulator {
public:
  void TearDown() override {
    stream.abort();
    viewer.reset();
    ViewerSessionSimulator::TearDown();
  }

  // Offers the phone, applies the answer and waits until frames decode.
  void connect(bool can_control = true, bool can_upload = true) {
    connect_shard({{kShardDevice, serial, can_control, can_upload}});
  }
  // The same for a shard of these phones, in this order, with the session's options as `adjust`
  // leaves them.
  void connect_shard(std::vector<ShardDevice> devices,
                     const std::function<void(ShardSessionOptions&)>& adjust = {}) {
    decodable_live_video();
    viewer = std::make_unique<peers::ViewerPeer>(
        peers::ViewerOptions{.video_sections = devices.size(),
                             .channels = {kControlLabel, kFileLabel},
                             .sctp_retransmission = viewer_retransmission});
    auto session = shard_session(std::move(devices), viewer->make_offer());
    auto options = shard_options();
    if (adjust)
      adjust(options);
    stream = async::spawn(run_shard_stream(std::move(session), std::move(options)));
    auto answer = next_signal();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["type"], "shard_answer");
    ASSERT_EQ((*answer)["session_id"], session_id.to_string());
    ASSERT_TRUE(viewer->apply_answer((*answer)["sdp"].get<std::string>())) << viewer->error();
    const bool decoded = viewer->wait_frames(1, 3, kavro::testing::kHang);
    if (!decoded) {
      for (const auto& name : events.names())
        std::printf("event %s\n", name.c_str());
      for (const auto& track : viewer->tracks())
        std::printf("track %s packets %zu frames %zu\n", track.msid.c_str(), track.packets,
                    track.frames_decoded);
    }
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(viewer->wait_channel_open(kFileLabel, kavro::testing::kHang));
    ASSERT_TRUE(viewer->wait_channel_open(kControlLabel, kavro::testing::kHang));
  }

  // The CONTROL_LATENCY phases of one event id, in order.
  std::vector<std::string> latency_phases(std::int64_t event_id) {
    std::vector<std::string> phases;
    for (const auto& [name, details] : events.all()) {
      if (name == "CONTROL_LATENCY" && details["eventId"] == event_id &&
          details.contains("deviceId") && details["deviceId"] == kShardDevice &&
          details.contains("ack") ==
              (details["phase"] != "QUEUE_ENTER" && details["phase"] != "LOCK_ACQUIRED"))
        phases.push_back(details["phase"].get<std::string>());
    }
    return phases;
  }

  // The upload's file in the handler's private folder, once there is one.
  std::optional<std::filesystem::path> upload_file(const Uuid& id, std::string_view name) {
    const std::string wanted = "zelt-" + id.to_string() + "-" + std::string(name);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder->path() / "cache" / "temp",
                                                                 error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() == wanted)
        return it->path();
    }
    return std::nullopt;
  }

  // A 4 MiB upload ended, with the phone taking it in at a KiB a second: for more than an hour,
  // as long as a case needs, its push holds every adb command for the phone. Returns once the
  // push is under way.
  void start_slow_push(const Uuid& id, std::string_view name) {
    phone->set_sync_rate(1024);
    const std::string content(4 << 20, 'h');
    ASSERT_TRUE(viewer->send(kFileLabel, shard_bytes(file_begin(id, name, content.size()), 1)));
    for (std::size_t at = 0; at < content.size(); at += kLargestChunk)
      ASSERT_TRUE(viewer->send(
          kFileLabel, id_frame(2, id, std::string_view(content).substr(at, kLargestChunk))));
    ASSERT_TRUE(viewer->send(kFileLabel, id_frame(3, id)));
    ASSERT_TRUE(async::testing::eventually(
        [&] { return phone_upload("_" + std::string(name)).has_value(); }));
  }

  // The phone's entry in its upload folder whose name ends so.
  std::optional<phonesim::FileInfo> phone_upload(std::string_view name_end) {
    auto entries = phone->files().list("/sdcard/Download/Quon");
    if (!entries)
      return std::nullopt;
    for (const auto& [name, info] : *entries) {
      if (name.ends_with(name_end))
        return info;
    }
    return std::nullopt;
  }

  // A second phone on the same adb server with an emulated server of its own, which the shard
  // knows as kSecondDevice.
  void add_second_phone() {
    second_phone = kavro::testing::start_listed_phone(adb::kPrivateServerPort);
    ASSERT_TRUE(second_phone);
    second_server = phonesim::scrcpy::ScrcpyServer::install(*second_phone);
    second_serial = second_phone->emulator_serial();
    second_server->configure([&](phonesim::scrcpy::ServerConfig& config) {
      config.live.enabled = true;
      config.live.fps = 20;
      for (const auto& unit : peers::make_h264_access_units(30))
        config.live.units.emplace_back(unit.begin(), unit.end());
    });
  }
  // Both phones, both controllable and open to uploads.
  void connect_both() {
    connect_shard({{kShardDevice, serial, true, true}, {kSecondDevice, second_serial, true, true}});
  }

  // The viewer's SCTP retransmission settings, for the next connect.
  peers::SctpRetransmission viewer_retransmission;
  std::unique_ptr<peers::ViewerPeer> viewer;
  async::AbortOnDrop<void> stream;
  std::unique_ptr<phonesim::Device> second_phone;
  std::shared_ptr<phonesim::scrcpy::ScrcpyServer> second_server;
  std::string second_serial;
};

} // namespace kavro::host::testing
