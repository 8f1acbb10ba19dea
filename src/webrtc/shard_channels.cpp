/*
 * Lets the program read a shard's control and file messages, send on its reliable channel and shut
 * the file side down. Messages leave through two locked queues, and the inbox is told the size of
 * each one removed, whether it was read or discarded. The shard must outlive these coroutines,
 * which hold references into it.
 */
#include "webrtc/shard_channels.hpp"

#include "webrtc/detail/channel_routing.hpp"
#include "webrtc/detail/data_channel.hpp"

namespace kavro::webrtc {
namespace {

std::size_t payload_bytes(const ReceivedControlMessage& message) noexcept {
  return message.data.size();
}

std::size_t payload_bytes(const Bytes& message) noexcept {
  return message.size();
}

template <class T>
boost::asio::awaitable<std::optional<T>> receive(LockedReceiver<T>& queue, ShardChannelKind kind,
                                                 const std::shared_ptr<ShardInbox>& inbox) {
  // Held across recv(), so readers of one queue take turns.
  auto guard = co_await queue.lock.lock();
  auto item = co_await queue.receiver.recv();
  // An empty item carries no message, so nothing is counted.
  if (item && inbox)
    inbox->taken(kind, payload_bytes(*item));
  co_return item;
}

} // namespace

boost::asio::awaitable<std::optional<ReceivedControlMessage>>
recv_shard_control_message(ShardPeer& shard) {
  return receive(shard.control_messages, ShardChannelKind::control, shard.inbox);
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>>
recv_shard_file_message(ShardPeer& shard) {
  return receive(shard.file_messages, ShardChannelKind::file, shard.inbox);
}

boost::asio::awaitable<void> close_shard_file_side(ShardPeer& shard) {
  // The inbox side is closed before the queue is emptied, so the drain below comes last.
  if (shard.inbox)
    shard.inbox->close_file_side();
  std::shared_ptr<DataChannel> channel;
  if (shard.reliable_channel) {
    std::lock_guard lock(shard.reliable_channel->mutex);
    // The pointer is copied under the mutex and used after its release, so close() does not run
    // with it held.
    channel = shard.reliable_channel->channel;
  }
  if (channel)
    channel->close();
  // A receive() in progress keeps this lock until its recv() returns; the drain waits for that.
  auto guard = co_await shard.file_messages.lock.lock();
  while (auto dropped = shard.file_messages.receiver.try_recv()) {
    if (shard.inbox)
      shard.inbox->taken(ShardChannelKind::file, dropped->size());
  }
}

boost::asio::awaitable<TransportStatus>
send_shard_reliable_message(ShardPeer& shard, std::vector<std::uint8_t> payload) {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(shard.reliable_channel->mutex);
    // This copy keeps the channel alive through send(), even if the shared slot changes meanwhile.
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
