#include "mirror/device_messages.hpp"

#include "mirror/socket_io.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <span>
#include <vector>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;

// The read step a reason names when the socket fails inside `field`.
std::string_view read_step(DeviceMessageField field) {
  switch (field) {
  case DeviceMessageField::type:
    return "read-message-type";
  case DeviceMessageField::clipboard_length:
    return "read-clipboard-length";
  case DeviceMessageField::clipboard_text:
    return "read-clipboard-text";
  case DeviceMessageField::ack_sequence:
    return "read-clipboard-ack";
  }
  return "read-message-type";
}

void publish(DeviceMessage message, ClipboardSender& clipboard, AckSender& acks) {
  if (auto* text = std::get_if<DeviceClipboardText>(&message)) {
    (void)clipboard.send(std::move(text->text));
  } else {
    acks.send(std::get<DeviceClipboardAck>(message).sequence);
  }
}

// Reads the messages until one breaks a rule or the socket fails; the reason. Each read takes
// exactly what the decoder still needs, so the buffer never holds more than one message.
asio::awaitable<std::string> read_until_stopped(tcp::socket& socket, ClipboardSender& clipboard,
                                                AckSender& acks) {
  std::vector<std::uint8_t> buffered;
  for (;;) {
    auto decoded = decode_device_message(buffered);
    if (auto* refused = std::get_if<DeviceMessageRefused>(&decoded))
      co_return std::move(refused->reason);
    if (auto* incomplete = std::get_if<DeviceMessageIncomplete>(&decoded)) {
      const std::size_t held = buffered.size();
      const DeviceMessageField field = incomplete->field;
      buffered.resize(incomplete->needed);
      const std::span<std::uint8_t> missing = std::span(buffered).subspan(held);
      if (auto read = co_await read_exact(socket, missing); !read)
        co_return fmt::format("{}:{}", read_step(field), read.error().message);
      continue;
    }
    auto& message = std::get<DecodedDeviceMessage>(decoded);
    buffered.erase(buffered.begin(),
                   buffered.begin() + static_cast<std::ptrdiff_t>(message.consumed));
    publish(std::move(message.message), clipboard, acks);
  }
}

} // namespace

asio::awaitable<void> read_device_messages(tcp::socket reading_half, ClipboardSender clipboard,
                                           AckSender acks, ReaderStatusSender status) {
  std::string reason = co_await read_until_stopped(reading_half, clipboard, acks);
  // A cancelled read ends with an error too; the session that cancelled it wants no reason.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none)
    co_return;
  status.send(std::move(reason));
  // The channel ends and the socket go with the frame, in the order they were declared above:
  // the status first, then the acknowledgements (ending their waits), then the broadcast.
  { auto ended_status = std::move(status); }
  { auto ended_acks = std::move(acks); }
  { auto ended_clipboard = std::move(clipboard); }
}

asio::awaitable<Status> wait_for_clipboard_ack(AckReceiver& acks, std::uint64_t expected) {
  for (;;) {
    // Looked at before every wait: the acknowledgement may have come before the wait began, and
    // what changed() wakes for may have been replaced by a later number since.
    if (*acks.borrow_and_update() == expected)
      co_return Status{};
    if (!co_await acks.changed())
      co_return fail(kAckChannelClosed);
  }
}

} // namespace kavro::mirror
