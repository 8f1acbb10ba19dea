#pragma once

// Which of the viewer's data channels are accepted and how their messages reach the queues.
//
// A shard's messages are taken straight off the SCTP decoder's streaming threads, one thread
// per stream (shard_streams.hpp), and put into the shard queues there. Each channel kind has room
// of its own, counted in messages and in bytes, so that unread messages of one kind never take
// the other's: when a kind's room is taken, that stream's thread waits until the reader makes
// room, and the SCTP decoder behind it stops reading the association once it holds 256 KiB of
// messages, so that the receive window closes and the viewer's sending stops, instead of anything
// being lost or a channel being closed. SCTP has one receive window per association: a control
// message the viewer sends while the file side is full waits behind it in the window. So the
// readers wait on nothing but their own work, and a viewer pins at most the two budgets below, the
// decoder's 256 KiB (and one message) and the association's 1 MiB receive buffer. Once the file
// side's reader has gone for good, the file side is closed: what waits for it and what comes later
// is dropped, and the control side goes on.
//
// The single-device peer's messages come through webrtcbin's own thread, which never waits: a
// full queue loses the message.

#include "core/async/mpsc.hpp"
#include "webrtc/detail/data_channel.hpp"
#include "webrtc/shard_peer.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavro::webrtc {

inline constexpr std::string_view kShardControlLabel = "zelt-shard-control-v1";
inline constexpr std::string_view kShardFileLabel = "zelt-shard-file-v1";
inline constexpr std::string_view kSingleControlLabel = "zelt-control-v1";

inline constexpr std::size_t kMaxShardControlMessage = 65536;
inline constexpr std::size_t kMaxShardFileMessage = 81920;
inline constexpr std::size_t kMaxSingleControlMessage = 16384;
inline constexpr std::size_t kSingleControlQueueCapacity = 256;

// The payload bytes each kind of a peer's messages may hold from their arrival until the reader
// takes them. The counts alone would let one viewer pin about 84 MiB of large messages; a budget
// of its own keeps the control side's room free however full the file side is.
inline constexpr std::size_t kMaxHeldControlBytes = 4194304;
inline constexpr std::size_t kMaxHeldFileBytes = 16777216;

using Bytes = std::vector<std::uint8_t>;

// The two queues of a shard, and the rest: channels of any other label are closed.
enum class ShardChannelKind { control, file, refused };
ShardChannelKind shard_channel_kind(std::string_view label);

// The sending side of a shard's two queues, shared by the streaming threads that fill them and
// the readers that make room. Room is counted here per kind, message by message and byte by byte,
// from the moment a message is put in until its reader has taken it; a put waits for its kind's.
class ShardInbox {
public:
  ShardInbox(async::mpsc::Sender<ReceivedControlMessage> control, async::mpsc::Sender<Bytes> file);
  ShardInbox(const ShardInbox&) = delete;
  ShardInbox& operator=(const ShardInbox&) = delete;

  // Each waits until its queue and its kind's held bytes have room for `payload`, then copies it
  // in; false when the message was dropped instead: the inbox or that side is closed, or nobody
  // reads the queue.
  bool put_control(std::span<const std::uint8_t> payload,
                   std::chrono::steady_clock::time_point received_at);
  bool put_file(std::span<const std::uint8_t> payload);

  // The reader took a message of that kind and size off its queue.
  void taken(ShardChannelKind kind, std::size_t bytes) noexcept;

  // webrtcbin announced the file channel of SCTP stream `stream` (the host holds it now).
  void announce_file_stream(std::uint16_t stream);
  // How often the file channel of `stream` has been announced so far.
  std::uint64_t file_stream_announcements(std::uint16_t stream) const;
  // Waits until the file channel of `stream` has been announced `count` times: its frames reach
  // the reader only then, so that whatever answers them finds the channel. False once the file
  // side is closed.
  bool wait_file_stream_announced(std::uint16_t stream, std::uint64_t count);

  // The file side's reader is gone: its waiting puts give up and later ones drop at once.
  void close_file_side();
  bool file_side_closed() const;
  // Every waiting put gives up, later ones drop at once, and the queues close once drained.
  void close();

  std::size_t held_bytes(ShardChannelKind kind) const;
  // The most bytes of that kind held at any moment.
  std::size_t peak_held_bytes(ShardChannelKind kind) const;
  std::size_t waiting_puts() const;

private:
  template <class Item, class MakeItem>
  bool put(ShardChannelKind kind, std::size_t bytes,
           std::optional<async::mpsc::Sender<Item>>& queue, MakeItem make_item);
  bool has_room(ShardChannelKind kind, std::size_t bytes) const;
  bool side_closed(ShardChannelKind kind) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool file_closed_ = false;
  std::array<std::size_t, 2> queued_{};
  std::array<std::size_t, 2> held_{};
  std::array<std::size_t, 2> peak_{};
  std::size_t waiting_ = 0;
  std::unordered_map<std::uint16_t, std::uint64_t> announced_;
  std::optional<async::mpsc::Sender<ReceivedControlMessage>> control_;
  std::optional<async::mpsc::Sender<Bytes>> file_;
};

struct ShardRouting {
  std::shared_ptr<ShardInbox> inbox;
  std::shared_ptr<ReliableChannelSlot> reliable;
};

// Gives `shard` the receiving ends of its two queues, its reliable-channel slot and its inbox,
// and returns what the channel routing and the streams need. The queues close once the inbox is
// closed (when the peer stops) and the readers drained them.
ShardRouting attach_shard_queues(ShardPeer& shard);

// The file channel becomes the reliable channel and its stream is announced to the inbox, unless
// the file side is closed already (then the channel is closed, as one of another label than the
// two is). The messages themselves never pass webrtcbin's thread (shard_streams.hpp).
void route_shard_data_channel(const std::shared_ptr<DataChannel>& channel,
                              const ShardRouting& routing);
// Counts each control message the host lost (too large or a full queue) in `dropped`.
void route_single_data_channel(const std::shared_ptr<DataChannel>& channel,
                               const async::mpsc::Sender<Bytes>& control,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped);

// What became of a message that reached a channel's handler.
enum class Forwarded {
  queued,
  dropped, // larger than its channel allows, or nobody reads the queue any more
};

// The shard handlers wait for room (see ShardInbox); the single-device one never waits.
Forwarded forward_control_message(std::span<const std::uint8_t> payload, ShardInbox& inbox);
Forwarded forward_file_message(std::span<const std::uint8_t> payload, ShardInbox& inbox);
Forwarded forward_single_control_message(std::span<const std::uint8_t> payload,
                                         async::mpsc::Sender<Bytes>& control);

} // namespace kavro::webrtc
