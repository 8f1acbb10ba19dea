#pragma once

// Which of the viewer's data channels are accepted and how their messages reach the queues.
// Everything here runs on webrtcbin's thread and never waits: shard messages go to a bounded
// staging queue that a runtime task moves into the shard queues (waiting for room there), so a
// slow reader holds up neither webrtcbin nor the other channel. A channel whose messages overrun
// the staging queue, or the bytes a peer may hold, is closed.

#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "webrtc/detail/data_channel.hpp"
#include "webrtc/shard_peer.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kavro::webrtc {

inline constexpr std::string_view kShardControlLabel = "zelt-shard-control-v1";
inline constexpr std::string_view kShardFileLabel = "zelt-shard-file-v1";
inline constexpr std::string_view kSingleControlLabel = "zelt-control-v1";

inline constexpr std::size_t kMaxShardControlMessage = 65536;
inline constexpr std::size_t kMaxShardFileMessage = 81920;
inline constexpr std::size_t kMaxSingleControlMessage = 16384;
inline constexpr std::size_t kSingleControlQueueCapacity = 256;

// Messages staged between webrtcbin's thread and the shard queues, per channel kind.
inline constexpr std::size_t kControlStagingCapacity = 1024;
inline constexpr std::size_t kFileStagingCapacity = 256;

// The payload bytes one peer's messages may hold from their arrival until the reader takes them,
// staged and queued, both channels together. The counts alone would let one viewer pin about
// 168 MiB of large messages.
inline constexpr std::size_t kMaxHeldMessageBytes = 16777216;

using Bytes = std::vector<std::uint8_t>;

// The payload bytes a peer's messages hold between their arrival and their reader. Taken on
// webrtcbin's thread, given back on the reader's: atomic, never waited for.
class HeldMessageBytes {
public:
  // False, holding nothing, when `bytes` more would pass kMaxHeldMessageBytes.
  bool try_hold(std::size_t bytes) noexcept;
  void release(std::size_t bytes) noexcept;
  std::size_t held() const noexcept { return held_.load(); }

private:
  std::atomic<std::size_t> held_{0};
};

std::size_t payload_bytes(const ReceivedControlMessage& message) noexcept;
std::size_t payload_bytes(const Bytes& message) noexcept;

struct ShardRouting {
  async::mpsc::Sender<ReceivedControlMessage> control; // staging
  async::mpsc::Sender<Bytes> file;                     // staging
  std::shared_ptr<ReliableChannelSlot> reliable;
  std::shared_ptr<HeldMessageBytes> held;
  boost::asio::any_io_executor executor; // where overrun channels are closed
};

// Gives `shard` the receiving ends of its two queues, their reliable-channel slot and its held
// bytes, and starts the tasks that move staged messages on; returns what the data-channel
// handlers need. The queues close once every sending end in the routing is gone and the staging
// is drained.
ShardRouting attach_shard_queues(async::Runtime& runtime, ShardPeer& shard);

void route_shard_data_channel(const std::shared_ptr<DataChannel>& channel,
                              const ShardRouting& routing);
// Counts each control message the host lost (too large or a full queue) in `dropped`.
void route_single_data_channel(const std::shared_ptr<DataChannel>& channel,
                               const async::mpsc::Sender<Bytes>& control,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped);

// What became of a message that reached a shard channel's handler.
enum class Forwarded {
  staged,
  dropped, // larger than its channel allows, or nobody reads the queue any more
  overrun, // no room in staging or in the peer's held bytes: the channel is being closed
};

Forwarded forward_control_message(std::span<const std::uint8_t> payload, ShardRouting& routing,
                                  const std::weak_ptr<DataChannel>& channel);
Forwarded forward_file_message(std::span<const std::uint8_t> payload, ShardRouting& routing,
                               const std::weak_ptr<DataChannel>& channel);
Forwarded forward_single_control_message(std::span<const std::uint8_t> payload,
                                         async::mpsc::Sender<Bytes>& control);

} // namespace kavro::webrtc
