#pragma once

// A viewer's shard: 1 to 128 phones over one peer connection, one H.264 track per phone plus
// the viewer's control and file data channels.

#include "core/async/mpsc.hpp"
#include "core/async/mutex.hpp"
#include "webrtc/ice_server.hpp"
#include "webrtc/transport_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavro::webrtc {

class PeerConnection;
class SampleTrack;
class DataChannel;
class ShardInbox;

inline constexpr std::size_t kMaxShardOfferBytes = 524288;
inline constexpr std::size_t kMaxShardDevices = 128;
inline constexpr std::size_t kMaxDeviceIdBytes = 128;
inline constexpr std::size_t kShardControlQueueCapacity = 1024;
inline constexpr std::size_t kShardFileQueueCapacity = 256;
// The largest data-channel message the shard answer lets the viewer send.
inline constexpr unsigned kShardMaxMessageSize = 262144;
// How long an answer waits for ICE gathering to complete.
inline constexpr std::chrono::milliseconds kIceGatheringLimit{5000};

inline constexpr std::string_view kShardSdpSizeInvalid = "shard SDP size is invalid";
inline constexpr std::string_view kShardDeviceCountInvalid = "shard device count is invalid";
inline constexpr std::string_view kShardDeviceIdsInvalid = "shard device ids are invalid";
inline constexpr std::string_view kMissingShardAnswer = "missing shard SDP answer";

// One message of the shard control channel.
struct ReceivedControlMessage {
  // When the message reached the host's handler.
  std::chrono::steady_clock::time_point received_at;
  std::vector<std::uint8_t> data; // 0 to 65536 bytes
};

// The receiving end of a queue behind an asynchronous lock, so it can be shared with the peer.
template <class T> struct LockedReceiver {
  async::Mutex lock;
  async::mpsc::Receiver<T> receiver;
};

// The latest "zelt-shard-file-v1" channel the viewer opened; empty until then, never cleared.
// The lock is held only to store or copy the handle.
struct ReliableChannelSlot {
  std::mutex mutex;
  std::shared_ptr<DataChannel> channel;
};

struct ShardPeer {
  std::shared_ptr<PeerConnection> peer;
  std::unordered_map<std::string, std::shared_ptr<SampleTrack>> video_tracks;
  LockedReceiver<ReceivedControlMessage> control_messages;
  LockedReceiver<std::vector<std::uint8_t>> file_messages;
  std::shared_ptr<ReliableChannelSlot> reliable_channel;
  // Where the queued messages are counted: reading one makes room for the viewer's next.
  std::shared_ptr<ShardInbox> inbox;
};

struct ShardAnswer {
  std::shared_ptr<ShardPeer> peer;
  std::string answer_sdp; // {"type":"answer","sdp":...} with every candidate gathered
};

// Builds the shard's peer connection from the viewer's offer and answers it. The tracks are
// bound to the offer's video sections in the order of `device_ids`; each carries the device id
// as its track and stream id. The answer waits for ICE gathering at most `gathering_limit`.
boost::asio::awaitable<TransportResult<ShardAnswer>>
accept_shard_offer(std::string_view offer, std::vector<std::string> device_ids,
                   std::vector<IceServer> ice_servers,
                   std::chrono::milliseconds gathering_limit = kIceGatheringLimit);

// 1 to 128 bytes each, none twice; as they become SDP attribute values they hold no control
// character, blank or DEL.
bool valid_shard_device_ids(const std::vector<std::string>& device_ids);

} // namespace kavro::webrtc
