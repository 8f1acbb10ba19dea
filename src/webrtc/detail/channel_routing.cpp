#include "webrtc/detail/channel_routing.hpp"

#include "core/async/task.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>

namespace kavro::webrtc {
namespace {

constexpr const char* kOverrunClosed =
    "webrtc: data channel \"%s\" closed: its messages arrive faster than they are read\n";

template <class T>
boost::asio::awaitable<void> move_staged(async::mpsc::Receiver<T> staged,
                                         async::mpsc::Sender<T> queue,
                                         std::shared_ptr<HeldMessageBytes> held) {
  while (auto item = co_await staged.recv()) {
    const auto bytes = payload_bytes(*item);
    // A queue without reader drops what arrives.
    if (!co_await queue.send(std::move(*item)))
      held->release(bytes);
  }
}

void close_overrun(const ShardRouting& routing, const std::weak_ptr<DataChannel>& channel) {
  auto open = channel.lock();
  if (!open)
    return;
  std::fprintf(stderr, kOverrunClosed, open->label().c_str());
  // Closing from inside the channel's own message delivery could wait on webrtcbin's thread.
  boost::asio::post(routing.executor, [open] { open->close(); });
}

template <class T>
Forwarded stage(async::mpsc::Sender<T>& staging, T item, const ShardRouting& routing,
                const std::weak_ptr<DataChannel>& channel) {
  const auto bytes = payload_bytes(item);
  if (!routing.held->try_hold(bytes)) {
    close_overrun(routing, channel);
    return Forwarded::overrun;
  }
  auto staged = staging.try_send(std::move(item));
  if (staged)
    return Forwarded::staged;
  routing.held->release(bytes);
  if (staged.error() != async::mpsc::TrySendError::full)
    return Forwarded::dropped;
  close_overrun(routing, channel);
  return Forwarded::overrun;
}

} // namespace

bool HeldMessageBytes::try_hold(std::size_t bytes) noexcept {
  auto held = held_.load();
  do {
    if (bytes > kMaxHeldMessageBytes - held)
      return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void HeldMessageBytes::release(std::size_t bytes) noexcept {
  held_.fetch_sub(bytes);
}

std::size_t payload_bytes(const ReceivedControlMessage& message) noexcept {
  return message.data.size();
}

std::size_t payload_bytes(const Bytes& message) noexcept {
  return message.size();
}

ShardRouting attach_shard_queues(async::Runtime& runtime, ShardPeer& shard) {
  auto [control_sender, control_receiver] =
      async::mpsc::channel<ReceivedControlMessage>(kShardControlQueueCapacity);
  auto [file_sender, file_receiver] = async::mpsc::channel<Bytes>(kShardFileQueueCapacity);
  auto [control_staging, control_staged] =
      async::mpsc::channel<ReceivedControlMessage>(kControlStagingCapacity);
  auto [file_staging, file_staged] = async::mpsc::channel<Bytes>(kFileStagingCapacity);
  auto held = std::make_shared<HeldMessageBytes>();
  async::spawn(runtime, move_staged(std::move(control_staged), std::move(control_sender), held));
  async::spawn(runtime, move_staged(std::move(file_staged), std::move(file_sender), held));
  shard.control_messages.receiver = std::move(control_receiver);
  shard.file_messages.receiver = std::move(file_receiver);
  shard.reliable_channel = std::make_shared<ReliableChannelSlot>();
  shard.held_message_bytes = held;
  return ShardRouting{std::move(control_staging), std::move(file_staging), shard.reliable_channel,
                      std::move(held), runtime.executor()};
}

void route_shard_data_channel(const std::shared_ptr<DataChannel>& channel,
                              const ShardRouting& routing) {
  std::weak_ptr<DataChannel> weak = channel;
  if (channel->label() == kShardFileLabel) {
    {
      std::lock_guard lock(routing.reliable->mutex);
      routing.reliable->channel = channel;
    }
    channel->on_message([routing = routing, weak](std::span<const std::uint8_t> payload) mutable {
      (void)forward_file_message(payload, routing, weak);
    });
  } else if (channel->label() == kShardControlLabel) {
    channel->on_message([routing = routing, weak](std::span<const std::uint8_t> payload) mutable {
      (void)forward_control_message(payload, routing, weak);
    });
  } else {
    channel->close();
  }
}

void route_single_data_channel(const std::shared_ptr<DataChannel>& channel,
                               const async::mpsc::Sender<Bytes>& control,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  if (channel->label() != kSingleControlLabel) {
    channel->close();
    return;
  }
  channel->on_message([control = control, dropped = std::move(dropped)](
                          std::span<const std::uint8_t> payload) mutable {
    if (forward_single_control_message(payload, control) == Forwarded::dropped)
      dropped->fetch_add(1, std::memory_order_relaxed);
  });
}

Forwarded forward_control_message(std::span<const std::uint8_t> payload, ShardRouting& routing,
                                  const std::weak_ptr<DataChannel>& channel) {
  if (payload.size() > kMaxShardControlMessage)
    return Forwarded::dropped;
  const auto received_at = std::chrono::steady_clock::now();
  return stage(routing.control,
               ReceivedControlMessage{received_at, Bytes(payload.begin(), payload.end())}, routing,
               channel);
}

Forwarded forward_file_message(std::span<const std::uint8_t> payload, ShardRouting& routing,
                               const std::weak_ptr<DataChannel>& channel) {
  if (payload.size() > kMaxShardFileMessage)
    return Forwarded::dropped;
  return stage(routing.file, Bytes(payload.begin(), payload.end()), routing, channel);
}

Forwarded forward_single_control_message(std::span<const std::uint8_t> payload,
                                         async::mpsc::Sender<Bytes>& control) {
  if (payload.size() > kMaxSingleControlMessage)
    return Forwarded::dropped;
  // A full queue or one without reader loses the message: the stack never waits here.
  if (!control.try_send(Bytes(payload.begin(), payload.end())))
    return Forwarded::dropped;
  return Forwarded::staged;
}

} // namespace kavro::webrtc
