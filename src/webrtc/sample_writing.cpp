#include "webrtc/sample_writing.hpp"

#include "webrtc/detail/sample_track.hpp"

namespace kavro::webrtc {
namespace {

TransportStatus write_to(SampleTrack& track, SampleBytes data, std::chrono::nanoseconds duration) {
  if (auto written = track.write(std::move(data), duration); !written) {
    return transport_failure(TransportError::media_write(written.error().message));
  }
  return {};
}

TransportStatus write_sized(SampleTrack& track, SampleBytes data, std::chrono::nanoseconds duration,
                            std::size_t limit, std::string_view invalid) {
  const std::size_t size = data ? data->size() : 0;
  if (size == 0 || size > limit) {
    return transport_failure(TransportError::media_write(std::string(invalid)));
  }
  return write_to(track, std::move(data), duration);
}

} // namespace

// appsrc takes a sample without waiting, so the writes complete at once; they stay awaitable
// for the callers, whose writes are steps of their forwarding tasks.
boost::asio::awaitable<TransportStatus>
write_shard_video_sample(const ShardPeer& shard, std::string_view device_id,
                         SampleBytes access_unit, std::chrono::nanoseconds duration) {
  auto found = shard.video_tracks.find(std::string(device_id));
  if (found == shard.video_tracks.end()) {
    co_return transport_failure(TransportError::media_write(std::string(kDeviceNotInShard)));
  }
  co_return write_to(*found->second, std::move(access_unit), duration);
}

boost::asio::awaitable<TransportStatus> write_h264_sample(const SingleDevicePeer& peer,
                                                          SampleBytes access_unit,
                                                          std::chrono::nanoseconds duration) {
  co_return write_sized(*peer.video_track, std::move(access_unit), duration, kMaxH264SampleBytes,
                        kInvalidH264Length);
}

boost::asio::awaitable<TransportStatus> write_opus_sample(const SingleDevicePeer& peer,
                                                          SampleBytes packet,
                                                          std::chrono::nanoseconds duration) {
  co_return write_sized(*peer.audio_track, std::move(packet), duration, kMaxOpusSampleBytes,
                        kInvalidOpusLength);
}

} // namespace kavro::webrtc
