#include "webrtc/sample_writing.hpp"

#include "core/async/time.hpp"
#include "webrtc/detail/sample_track.hpp"

#include <algorithm>

namespace kavro::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kRoomPoll = 2ms;

// A sample the track's queue has no room for waits for the pipeline to drain it, at most
// `room_wait` (never past kFullQueueWait), and then fails: the queue would otherwise drop it and
// report it written.
boost::asio::awaitable<TransportStatus>
write_to(SampleTrack& track, SampleBytes data, std::chrono::nanoseconds duration,
         std::chrono::nanoseconds room_wait = kFullQueueWait) {
  const std::size_t size = data ? data->size() : 0;
  const auto give_up =
      async::Clock::now() +
      std::min<std::chrono::nanoseconds>(room_wait, std::chrono::nanoseconds(kFullQueueWait));
  while (!track.has_room(size)) {
    if (async::Clock::now() >= give_up)
      co_return transport_failure(TransportError::media_write(std::string(kSampleQueueFull)));
    co_await async::sleep(kRoomPoll);
  }
  if (auto written = track.write(std::move(data), duration); !written) {
    co_return transport_failure(TransportError::media_write(written.error().message));
  }
  co_return TransportStatus{};
}

boost::asio::awaitable<TransportStatus> write_sized(SampleTrack& track, SampleBytes data,
                                                    std::chrono::nanoseconds duration,
                                                    std::size_t limit, std::string_view invalid) {
  const std::size_t size = data ? data->size() : 0;
  if (size == 0 || size > limit) {
    co_return transport_failure(TransportError::media_write(std::string(invalid)));
  }
  co_return co_await write_to(track, std::move(data), duration);
}

} // namespace

boost::asio::awaitable<TransportStatus>
write_shard_video_sample(const ShardPeer& shard, std::string_view device_id,
                         SampleBytes access_unit, std::chrono::nanoseconds duration,
                         std::chrono::nanoseconds room_wait) {
  auto found = shard.video_tracks.find(std::string(device_id));
  if (found == shard.video_tracks.end()) {
    co_return transport_failure(TransportError::media_write(std::string(kDeviceNotInShard)));
  }
  co_return co_await write_to(*found->second, std::move(access_unit), duration, room_wait);
}

bool shard_video_track_has_room(const ShardPeer& shard, std::string_view device_id,
                                std::size_t bytes) {
  auto found = shard.video_tracks.find(std::string(device_id));
  return found != shard.video_tracks.end() && found->second->has_room(bytes);
}

std::optional<TransportStatus> write_shard_video_sample_now(const ShardPeer& shard,
                                                            std::string_view device_id,
                                                            const SampleBytes& access_unit,
                                                            std::chrono::nanoseconds duration) {
  auto found = shard.video_tracks.find(std::string(device_id));
  if (found == shard.video_tracks.end())
    return transport_failure(TransportError::media_write(std::string(kDeviceNotInShard)));
  SampleTrack& track = *found->second;
  if (!track.has_room(access_unit ? access_unit->size() : 0))
    return std::nullopt;
  if (auto written = track.write(access_unit, duration); !written)
    return transport_failure(TransportError::media_write(written.error().message));
  return TransportStatus{};
}

boost::asio::awaitable<TransportStatus> write_h264_sample(const SingleDevicePeer& peer,
                                                          SampleBytes access_unit,
                                                          std::chrono::nanoseconds duration) {
  co_return co_await write_sized(*peer.video_track, std::move(access_unit), duration,
                                 kMaxH264SampleBytes, kInvalidH264Length);
}

boost::asio::awaitable<TransportStatus> write_opus_sample(const SingleDevicePeer& peer,
                                                          SampleBytes packet,
                                                          std::chrono::nanoseconds duration) {
  co_return co_await write_sized(*peer.audio_track, std::move(packet), duration,
                                 kMaxOpusSampleBytes, kInvalidOpusLength);
}

} // namespace kavro::webrtc
