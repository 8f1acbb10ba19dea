#pragma once

// Where a shard's data-channel messages leave the stack. webrtcbin 1.22 hands every message to
// its one thread of its own, through a queue without bound, before it emits on-message-data:
// waiting there would hold every channel and every operation of the peer and still let messages
// pile up. The SCTP decoder below it has a streaming thread per stream: the shard's messages are
// taken there, by a probe on each stream's pad, and put into the shard queues, waiting for room
// (ShardInbox). While a stream waits, its messages stay in the decoder's queue; once the decoder
// holds 256 KiB of them it reads no more of the association's socket (the program's own build of
// the sctp plugin, sctp_plugin.hpp), so what the viewer sends stays there, the receive window
// closes and the viewer waits. The association's packets go on being processed meanwhile, on the
// thread that also carries the viewer's RTCP: acknowledgements and window probes keep it up however
// long the wait. Only data messages are taken; the channel-establishment messages pass on to
// webrtcbin.

#include "webrtc/detail/channel_routing.hpp"

#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavro::webrtc {

// Payload protocol identifiers (RFC 8831): the channel-establishment protocol, and data.
inline constexpr std::uint32_t kEstablishmentPpid = 50;

// The label of a DATA_CHANNEL_OPEN message (RFC 8832) as webrtcbin reads it: up to its first
// NUL byte. None for any other message, or one whose lengths overrun it (webrtcbin refuses it).
std::optional<std::string> channel_open_label(std::span<const std::uint8_t> message);

// What a message of this identifier carries: its payload, an empty one, or nothing (not a data
// message).
enum class DataPayload { payload, empty, none };
DataPayload data_payload_of(std::uint32_t ppid);

// Takes the shard's messages off the streams of the SCTP decoder that webrtcbin makes for the
// data channels, from the moment it is made. Before the webrtcbin has a remote description.
void take_shard_messages_from_streams(GstElement* webrtcbin, std::shared_ptr<ShardInbox> inbox);

} // namespace kavro::webrtc
