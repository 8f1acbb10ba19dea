/*
 * Puts media samples into a peer's track queues, waiting a bounded time for room. Shard video is
 * found by device id, while a single-device peer's samples go through write_sized, which checks
 * their length first. Both paths end in write_to, which repeats write_if_room until it gives a
 * result or the deadline passes. write_shard_video_sample_now makes that attempt once and leaves
 * the waiting to its caller.
 */
#include "webrtc/sample_writing.hpp"

#include "core/async/time.hpp"
#include "webrtc/detail/sample_track.hpp"

#include <algorithm>
#include <optional>

namespace kavro::webrtc {
namespace {

using namespace std::chrono_literals;

// A full wait of one second comes to at most about 500 attempts.
constexpr auto kRoomPoll = 2ms;

// The write when the track's queue has room for the sample now; none, with nothing written, when
// it has none.
std::optional<TransportStatus> write_if_room(SampleTrack& track, const SampleBytes& data,
                                             std::chrono::nanoseconds duration) {
  // A null sample is asked about as zero bytes.
  if (!track.has_room(data ? data->size() : 0))
    return std::nullopt;
  // A failed write is returned as a status, not as nullopt, so write_to retries only for lack of
  // room and never repeats a failed write.
  if (auto written = track.write(data, duration); !written)
    return transport_failure(TransportError::media_write(written.error().message));
  return TransportStatus{};
}

// A sample the track's queue has no room for waits for the pipeline to drain it, at most
// `room_wait` (never past kFullQueueWait), and then fails: the queue would otherwise drop it and
// report it written.
boost::asio::awaitable<TransportStatus>
write_to(SampleTrack& track, SampleBytes data, std::chrono::nanoseconds duration,
         std::chrono::nanoseconds room_wait = kFullQueueWait) {
  // Fixed once, before the first attempt. A room_wait of 5 s is cut to 1 s, while 20 ms stays 20
  // ms.
  const auto give_up =
      async::Clock::now() +
      std::min<std::chrono::nanoseconds>(room_wait, std::chrono::nanoseconds(kFullQueueWait));
  for (;;) {
    // Trying before looking at the clock means that a room_wait of zero still gets one attempt,
    // and that room which appears during the last sleep is used.
    if (auto done = write_if_room(track, data, duration))
      co_return *done;
    if (async::Clock::now() >= give_up)
      co_return transport_failure(TransportError::media_write(std::string(kSampleQueueFull)));
    // Suspends the coroutine without blocking its thread. The track is held by reference and must
    // outlive the wait; the sample is held by the coroutine itself. Writers waiting on the same
    // track poll independently, so nothing here keeps them in order.
    co_await async::sleep(kRoomPoll);
  }
}

// The device's video track in the shard; none when the device is not part of it.
SampleTrack* shard_video_track(const ShardPeer& shard, std::string_view device_id) {
  // The map keeps ownership; the pointer is good only while the shard holds that track.
  auto found = shard.video_tracks.find(std::string(device_id));
  return found == shard.video_tracks.end() ? nullptr : found->second.get();
}

TransportStatus device_not_in_shard() {
  return transport_failure(TransportError::media_write(std::string(kDeviceNotInShard)));
}

// The message in `invalid` is a view and is read only once the coroutine runs, so callers pass
// constants.
boost::asio::awaitable<TransportStatus> write_sized(SampleTrack& track, SampleBytes data,
                                                    std::chrono::nanoseconds duration,
                                                    std::size_t limit, std::string_view invalid) {
  const std::size_t size = data ? data->size() : 0;
  // A null sample is treated as an empty one, and the limit itself is still allowed.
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
  // The coroutine starts when awaited, so the characters behind device_id must live until then,
  // and the shard until the write ends.
  SampleTrack* track = shard_video_track(shard, device_id);
  if (track == nullptr)
    co_return device_not_in_shard();
  co_return co_await write_to(*track, std::move(access_unit), duration, room_wait);
}

bool shard_video_track_has_room(const ShardPeer& shard, std::string_view device_id,
                                std::size_t bytes) {
  const SampleTrack* track = shard_video_track(shard, device_id);
  // The answer holds only for this moment: another writer can take the room before the caller
  // writes.
  return track != nullptr && track->has_room(bytes);
}

std::optional<TransportStatus> write_shard_video_sample_now(const ShardPeer& shard,
                                                            std::string_view device_id,
                                                            const SampleBytes& access_unit,
                                                            std::chrono::nanoseconds duration) {
  SampleTrack* track = shard_video_track(shard, device_id);
  // An unknown device is a failure, not nullopt, so a caller that retries on nullopt does not wait
  // for a track that is not there.
  if (track == nullptr)
    return device_not_in_shard();
  return write_if_room(*track, access_unit, duration);
}

boost::asio::awaitable<TransportStatus> write_h264_sample(const SingleDevicePeer& peer,
                                                          SampleBytes access_unit,
                                                          std::chrono::nanoseconds duration) {
  co_return co_await write_sized(*peer.video_track, std::move(access_unit), duration,
                                 kMaxH264SampleBytes, kInvalidH264Length);
}

// A packet of 262144 bytes is accepted; one of 262145 fails with kInvalidOpusLength before the
// queue is asked for room.
boost::asio::awaitable<TransportStatus> write_opus_sample(const SingleDevicePeer& peer,
                                                          SampleBytes packet,
                                                          std::chrono::nanoseconds duration) {
  co_return co_await write_sized(*peer.audio_track, std::move(packet), duration,
                                 kMaxOpusSampleBytes, kInvalidOpusLength);
}

} // namespace kavro::webrtc
