#pragma once

// Writing H.264 access units and Opus packets as media samples. Each write advances the track's
// RTP timestamp by duration x clock rate (90000 for H.264, 48000 for Opus).

#include "webrtc/sample_bytes.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc/single_device_peer.hpp"
#include "webrtc/transport_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kavro::webrtc {

inline constexpr std::size_t kMaxH264SampleBytes = 4194304;
inline constexpr std::size_t kMaxOpusSampleBytes = 262144;
inline constexpr std::string_view kInvalidH264Length = "invalid H.264 NAL length";
inline constexpr std::string_view kInvalidOpusLength = "invalid Opus packet length";
inline constexpr std::string_view kDeviceNotInShard = "device is not part of this shard";
inline constexpr std::string_view kSampleQueueFull = "sample queue full";
// How long a write waits for room in a track's full queue before it fails.
inline constexpr std::chrono::seconds kFullQueueWait{1};

// `room_wait` bounds the wait for room in a full queue (at most kFullQueueWait counts), so a
// caller with a shorter limit of its own needs no timer around the write.
boost::asio::awaitable<TransportStatus>
write_shard_video_sample(const ShardPeer& shard, std::string_view device_id,
                         SampleBytes access_unit, std::chrono::nanoseconds duration,
                         std::chrono::nanoseconds room_wait = kFullQueueWait);
// Whether the device's track has room for `bytes` now; false without such a track.
bool shard_video_track_has_room(const ShardPeer& shard, std::string_view device_id,
                                std::size_t bytes);
// The same write when the track has room for the unit now, without waiting; nullopt, with nothing
// written, when it has none.
std::optional<TransportStatus> write_shard_video_sample_now(const ShardPeer& shard,
                                                            std::string_view device_id,
                                                            const SampleBytes& access_unit,
                                                            std::chrono::nanoseconds duration);
boost::asio::awaitable<TransportStatus> write_h264_sample(const SingleDevicePeer& peer,
                                                          SampleBytes access_unit,
                                                          std::chrono::nanoseconds duration);
boost::asio::awaitable<TransportStatus> write_opus_sample(const SingleDevicePeer& peer,
                                                          SampleBytes packet,
                                                          std::chrono::nanoseconds duration);

} // namespace kavro::webrtc
