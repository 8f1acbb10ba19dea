#pragma once

// The receiving side of a control socket: the device messages the server writes back (the
// phone's clipboard texts and the acknowledgements of SET_CLIPBOARD), handed to a broadcast and
// to the latest-acknowledgement watch by one reader task, which publishes why it stopped.

#include "core/async/broadcast.hpp"
#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "mirror/detail/device_message_decoder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::size_t kClipboardBroadcastCapacity = 16;

inline constexpr std::string_view kAckChannelClosed = "clipboard acknowledgement channel closed";
// What the consumers of the broadcast report for its two ends.
inline constexpr std::string_view kClipboardEventsLagged = "clipboard-events-lagged";
inline constexpr std::string_view kClipboardChannelClosed = "clipboard-channel-closed";

using ClipboardSender = async::broadcast::Sender<std::string>;
using ClipboardReceiver = async::broadcast::Receiver<std::string>;
// Only the latest acknowledgement is kept: a wait needs no other, and a phone that keeps sending
// them must not make the host hold more. Empty until the first one.
using LatestAck = std::optional<std::uint64_t>;
using AckSender = async::watch::Sender<LatestAck>;
using AckReceiver = async::watch::Receiver<LatestAck>;
// Empty while the reader reads (or when it was cancelled); its reason once it stopped.
using ReaderStatus = std::optional<std::string>;
using ReaderStatusSender = async::watch::Sender<ReaderStatus>;
using ReaderStatusReceiver = async::watch::Receiver<ReaderStatus>;

// The reader task's body: reads until the socket fails or a message breaks the rules, then sets
// the status to the reason ("read-message-type:early eof", "clipboard-too-large", ...) and lets
// its channel ends go. Cancelled, it ends without publishing. It holds at most one message.
boost::asio::awaitable<void> read_device_messages(boost::asio::ip::tcp::socket reading_half,
                                                  ClipboardSender clipboard, AckSender acks,
                                                  ReaderStatusSender status);

// Waits until the latest acknowledgement is `expected` (at once when it is already), skipping
// every other number; fails with kAckChannelClosed once the reader is gone and the latest one is
// another number. No time limit of its own.
boost::asio::awaitable<Status> wait_for_clipboard_ack(AckReceiver& acks, std::uint64_t expected);

} // namespace kavro::mirror
