#pragma once

// A phone's sound as Opus packets: an audio-only server of its own, started in at most three
// attempts, its framed packets published on the capture's broadcast while anybody listens.

#include "host/capture/host_runtime.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_error.hpp"
#include "mirror/server_session.hpp"
#include "mirror/stream_config.hpp"
#include "webrtc/sample_bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::uint32_t kAudioBitRate = 64000;
inline constexpr std::size_t kMaxAudioPacketBytes = 262144;
inline constexpr std::string_view kInvalidAudioPacketLength = "invalid audio packet length";
inline constexpr std::string_view kAudioNotReady = "Android audio stream did not become ready";
inline constexpr std::string_view kAudioUnavailable = "Android audio capture is unavailable";
inline constexpr std::string_view kAudioGivenUp = "Android audio capture unavailable: ";

boost::asio::awaitable<mirror::ScrcpyResult<mirror::AudioServerSession>>
start_audio_stream(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                   std::filesystem::path server_path, mirror::AudioStreamConfig config);

// One frame: its flags word and payload, or nothing at the end of the stream.
struct AudioFrame {
  std::uint64_t flags = 0;
  webrtc::SampleBytes payload;
  [[nodiscard]] bool is_config() const { return (flags >> 63) != 0; }
};
boost::asio::awaitable<mirror::ScrcpyResult<std::optional<AudioFrame>>>
read_audio_packet(boost::asio::ip::tcp::socket& socket);

// The task body of one audio entry; at its end it removes the entry if it is still its own.
boost::asio::awaitable<void> run_audio_capture(HostRuntime runtime, std::string serial,
                                               AudioSender sender, Uuid capture_id);

// A receiver on the phone's audio broadcast, starting the capture when there is none.
boost::asio::awaitable<AudioReceiver> subscribe_audio_capture(HostRuntime runtime,
                                                              std::string serial);

} // namespace kavro::host
