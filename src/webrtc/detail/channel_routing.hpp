#pragma once

// Which of the viewer's data channels are accepted and how their messages reach the queues.
// Everything here runs on webrtcbin's thread and never waits: shard messages go to a bounded
// staging queue that a runtime task moves into the shard queues (waiting for room there), so a
// slow reader holds up neither webrtcbin nor the other channel. A channel whose messages overrun
// the staging queue is closed.

#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "webrtc/detail/data_channel.hpp"
#include "webrtc/shard_peer.hpp"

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

using Bytes = std::vector<std::uint8_t>;

struct ShardRouting {
  async::mpsc::Sender<ReceivedControlMessage> control; // staging
  async::mpsc::Sender<Bytes> file;                     // staging
  std::shared_ptr<ReliableChannelSlot> reliable;
  boost::asio::any_io_executor executor; // where overrun channels are closed
};

struct ShardQueues {
  ShardRouting routing;
  async::mpsc::Receiver<ReceivedControlMessage> control;
  async::mpsc::Receiver<Bytes> file;
};

// The two shard queues with their staging and the tasks that move staged messages on; the
// queues close once every sending end in `routing` is gone and the staging is drained.
ShardQueues make_shard_queues(async::Runtime& runtime);

void route_shard_data_channel(const std::shared_ptr<DataChannel>& channel,
                              const ShardRouting& routing);
void route_single_data_channel(const std::shared_ptr<DataChannel>& channel,
                               const async::mpsc::Sender<Bytes>& control);

void forward_control_message(std::span<const std::uint8_t> payload, ShardRouting& routing,
                             const std::weak_ptr<DataChannel>& channel);
void forward_file_message(std::span<const std::uint8_t> payload, ShardRouting& routing,
                          const std::weak_ptr<DataChannel>& channel);
void forward_single_control_message(std::span<const std::uint8_t> payload,
                                    async::mpsc::Sender<Bytes>& control);

} // namespace kavro::webrtc
