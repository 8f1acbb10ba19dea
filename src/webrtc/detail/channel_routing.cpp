/*
 * Sorts a viewer's data channels by label and carries their messages into bounded queues. For a
 * shard, each put first waits for room in messages and bytes, and the reader must report what it
 * took through `taken` so that waiting puts go on. One mutex and one condition variable guard the
 * counts, the announcements and the closed flags. The single-device path skips this accounting and
 * drops a message when its queue does not accept it.
 */
#include "webrtc/detail/channel_routing.hpp"

#include <algorithm>

namespace kavro::webrtc {
namespace {

constexpr std::size_t index_of(ShardChannelKind kind) {
  // Everything but control lands on index 1, so `refused` would be counted as file; the puts in
  // this code pass only control or file.
  return kind == ShardChannelKind::control ? 0 : 1;
}

constexpr std::size_t capacity_of(ShardChannelKind kind) {
  // These are the same constants that size the queues in attach_shard_queues. They must stay
  // equal, or the count could admit a message the queue has no place for.
  return kind == ShardChannelKind::control ? kShardControlQueueCapacity : kShardFileQueueCapacity;
}

constexpr std::size_t byte_budget_of(ShardChannelKind kind) {
  return kind == ShardChannelKind::control ? kMaxHeldControlBytes : kMaxHeldFileBytes;
}

} // namespace

ShardChannelKind shard_channel_kind(std::string_view label) {
  if (label == kShardControlLabel)
    return ShardChannelKind::control;
  if (label == kShardFileLabel)
    return ShardChannelKind::file;
  return ShardChannelKind::refused;
}

ShardInbox::ShardInbox(async::mpsc::Sender<ReceivedControlMessage> control,
                       async::mpsc::Sender<Bytes> file)
    : control_(std::move(control)), file_(std::move(file)) {}

bool ShardInbox::side_closed(ShardChannelKind kind) const {
  return closed_ || (kind == ShardChannelKind::file && file_closed_);
}

bool ShardInbox::has_room(ShardChannelKind kind, std::size_t bytes) const {
  const std::size_t at = index_of(kind);
  // Subtracting on the right cannot wrap, because `held_` never passes its budget. By bytes alone,
  // 204 file messages of 81920 fit into 16777216 and leave 65536, so another of full size waits
  // while one of 65536 still fits. A message larger than the whole budget would wait until the
  // side closes; the size limits in the forward functions rule that out.
  return queued_[at] < capacity_of(kind) && bytes <= byte_budget_of(kind) - held_[at];
}

template <class Item, class MakeItem>
bool ShardInbox::put(ShardChannelKind kind, std::size_t bytes,
                     std::optional<async::mpsc::Sender<Item>>& queue, MakeItem make_item) {
  std::unique_lock lock(mutex_);
  if (!side_closed(kind) && !has_room(kind, bytes)) {
    ++waiting_;
    // The wait also ends on closing, so a put cannot hang on a reader that is gone. The predicate
    // runs under the lock, so the room it finds cannot be taken by another put before this one
    // uses it.
    changed_.wait(lock, [&] { return side_closed(kind) || has_room(kind, bytes); });
    --waiting_;
    changed_.notify_all();
  }
  // Checked after the wait, since closing may have ended it and emptied `queue`, which refers to
  // the member itself.
  if (side_closed(kind) || !queue)
    return false;
  // The counts above keep the queue from ever being full here: it holds no more than was put
  // and not yet taken.
  if (!queue->try_send(make_item()))
    return false;
  const std::size_t at = index_of(kind);
  // Counted under the same lock as the send: a reader that takes the item at once blocks in
  // `taken` until it is included, so the unsigned counts cannot fall below zero.
  ++queued_[at];
  held_[at] += bytes;
  peak_[at] = std::max(peak_[at], held_[at]);
  return true;
}

bool ShardInbox::put_control(std::span<const std::uint8_t> payload,
                             std::chrono::steady_clock::time_point received_at) {
  return put(ShardChannelKind::control, payload.size(), control_, [&] {
    return ReceivedControlMessage{received_at, Bytes(payload.begin(), payload.end())};
  });
}

bool ShardInbox::put_file(std::span<const std::uint8_t> payload) {
  return put(ShardChannelKind::file, payload.size(), file_,
             [&] { return Bytes(payload.begin(), payload.end()); });
}

// `bytes` must be the size the message was put in with, and each message is reported once;
// otherwise the unsigned counts drift or wrap.
void ShardInbox::taken(ShardChannelKind kind, std::size_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    const std::size_t at = index_of(kind);
    --queued_[at];
    held_[at] -= bytes;
  }
  // Puts of both kinds and announcement waits share this condition variable, so waking a single
  // thread could pick one whose condition still fails.
  changed_.notify_all();
}

void ShardInbox::announce_file_stream(std::uint16_t stream) {
  {
    std::lock_guard lock(mutex_);
    // A count rather than a flag, so that a stream number used again by a later channel can be
    // told from its first use.
    ++announced_[stream];
  }
  changed_.notify_all();
}

std::uint64_t ShardInbox::file_stream_announcements(std::uint16_t stream) const {
  std::lock_guard lock(mutex_);
  const auto found = announced_.find(stream);
  return found == announced_.end() ? 0 : found->second;
}

bool ShardInbox::wait_file_stream_announced(std::uint16_t stream, std::uint64_t count) {
  std::unique_lock lock(mutex_);
  // With one announcement so far, a wait for count 1 returns at once and a wait for count 2 blocks
  // until the next. A closed file side wins even if the count has been reached.
  changed_.wait(lock, [&] {
    const auto found = announced_.find(stream);
    return side_closed(ShardChannelKind::file) ||
           (found != announced_.end() && found->second >= count);
  });
  return !side_closed(ShardChannelKind::file);
}

void ShardInbox::close_file_side() {
  // Declared outside the locked block, so the sender is destroyed only on return, after the mutex
  // is released and the waiting threads are notified.
  std::optional<async::mpsc::Sender<Bytes>> file;
  {
    std::lock_guard lock(mutex_);
    file_closed_ = true;
    file.swap(file_);
  }
  changed_.notify_all();
}

bool ShardInbox::file_side_closed() const {
  std::lock_guard lock(mutex_);
  return side_closed(ShardChannelKind::file);
}

void ShardInbox::close() {
  std::optional<async::mpsc::Sender<ReceivedControlMessage>> control;
  std::optional<async::mpsc::Sender<Bytes>> file;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    control.swap(control_);
    file.swap(file_);
  }
  changed_.notify_all();
}

std::size_t ShardInbox::held_bytes(ShardChannelKind kind) const {
  std::lock_guard lock(mutex_);
  return held_[index_of(kind)];
}

std::size_t ShardInbox::peak_held_bytes(ShardChannelKind kind) const {
  std::lock_guard lock(mutex_);
  return peak_[index_of(kind)];
}

std::size_t ShardInbox::waiting_puts() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

ShardRouting attach_shard_queues(ShardPeer& shard) {
  auto [control_sender, control_receiver] =
      async::mpsc::channel<ReceivedControlMessage>(kShardControlQueueCapacity);
  auto [file_sender, file_receiver] = async::mpsc::channel<Bytes>(kShardFileQueueCapacity);
  shard.control_messages.receiver = std::move(control_receiver);
  shard.file_messages.receiver = std::move(file_receiver);
  shard.reliable_channel = std::make_shared<ReliableChannelSlot>();
  // The inbox holds the senders, so closing it is what lets the receivers see the end of their
  // queues. `shard` and the returned routing share the same inbox and slot.
  shard.inbox = std::make_shared<ShardInbox>(std::move(control_sender), std::move(file_sender));
  return ShardRouting{shard.inbox, shard.reliable_channel};
}

void route_shard_data_channel(const std::shared_ptr<DataChannel>& channel,
                              const ShardRouting& routing) {
  switch (shard_channel_kind(channel->label())) {
  case ShardChannelKind::file: {
    // Decided under the slot's lock, which the closing of the file side takes after closing the
    // inbox's side: a channel is either stored before it and closed by it, or refused here.
    bool refused = false;
    {
      // This takes the inbox's mutex while holding the slot's, so code that holds the inbox's
      // mutex must not go on to lock the slot.
      std::lock_guard lock(routing.reliable->mutex);
      refused = routing.inbox->file_side_closed();
      if (!refused)
        routing.reliable->channel = channel;
    }
    // Nobody would read it: the viewer learns so at once.
    if (refused)
      channel->close();
    else
      routing.inbox->announce_file_stream(channel->stream_id());
    break;
  }
  // The control channel is neither stored nor announced, and no message handler is attached to it
  // here.
  case ShardChannelKind::control:
    break;
  case ShardChannelKind::refused:
    channel->close();
    break;
  }
}

void route_single_data_channel(const std::shared_ptr<DataChannel>& channel,
                               const async::mpsc::Sender<Bytes>& control,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  if (channel->label() != kSingleControlLabel) {
    channel->close();
    return;
  }
  // `control = control` makes a non-const copy; a plain capture of the const reference would stay
  // const even in a mutable lambda, and forwarding needs a non-const sender.
  channel->on_message([control = control, dropped = std::move(dropped)](
                          std::span<const std::uint8_t> payload) mutable {
    if (forward_single_control_message(payload, control) == Forwarded::dropped)
      dropped->fetch_add(1, std::memory_order_relaxed);
  });
}

Forwarded forward_control_message(std::span<const std::uint8_t> payload, ShardInbox& inbox) {
  if (payload.size() > kMaxShardControlMessage)
    return Forwarded::dropped;
  // Taken before the put, so the time stamp does not include the wait for room.
  const auto received_at = std::chrono::steady_clock::now();
  return inbox.put_control(payload, received_at) ? Forwarded::queued : Forwarded::dropped;
}

Forwarded forward_file_message(std::span<const std::uint8_t> payload, ShardInbox& inbox) {
  if (payload.size() > kMaxShardFileMessage)
    return Forwarded::dropped;
  return inbox.put_file(payload) ? Forwarded::queued : Forwarded::dropped;
}

Forwarded forward_single_control_message(std::span<const std::uint8_t> payload,
                                         async::mpsc::Sender<Bytes>& control) {
  if (payload.size() > kMaxSingleControlMessage)
    return Forwarded::dropped;
  // A full queue or one without reader loses the message: the stack never waits here.
  if (!control.try_send(Bytes(payload.begin(), payload.end())))
    return Forwarded::dropped;
  return Forwarded::queued;
}

} // namespace kavro::webrtc
