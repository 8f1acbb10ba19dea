#include "webrtc/shard_channels.hpp"

#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/data_channel.hpp"

namespace kavro::webrtc {
namespace {

template <class T>
boost::asio::awaitable<std::optional<T>> receive(LockedReceiver<T>& queue,
                                                 const std::shared_ptr<HeldMessageBytes>& held) {
  auto guard = co_await queue.lock.lock();
  auto item = co_await queue.receiver.recv();
  if (item && held)
    held->release(payload_bytes(*item));
  co_return item;
}

} // namespace

boost::asio::awaitable<std::optional<ReceivedControlMessage>>
recv_shard_control_message(ShardPeer& shard) {
  return receive(shard.control_messages, shard.held_message_bytes);
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
recv_shard_file_message(ShardPeer& shard) {
  return receive(shard.file_messages, shard.held_message_bytes);
}

boost::asio::awaitable<TransportStatus>
send_shard_reliable_message(ShardPeer& shard, std::vector<std::uint8_t> payload) {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(shard.reliable_channel->mutex);
    channel = shard.reliable_channel->channel;
  }
  if (!channel) {
    co_return transport_failure(
        TransportError::media_write(std::string(kReliableChannelUnavailable)));
  }
  if (auto sent = channel->send(payload); !sent) {
    co_return transport_failure(TransportError::media_write(sent.error().message));
  }
  co_return TransportStatus{};
}

} // namespace kavro::webrtc
