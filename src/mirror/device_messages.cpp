#include "mirror/device_messages.hpp"

#include "core/text/utf8.hpp"
#include "mirror/socket_io.hpp"

#include <array>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <span>
#include <vector>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : bytes)
    value = (value << 8) | byte;
  return value;
}

// Reads the messages until one breaks a rule or the socket fails; the reason.
asio::awaitable<std::string> read_until_stopped(tcp::socket& socket, ClipboardSender& clipboard,
                                                AckSender& acks) {
  for (;;) {
    std::array<std::uint8_t, 1> type{};
    if (auto read = co_await read_exact(socket, type); !read) {
      co_return "read-message-type:" + read.error().message;
    }
    if (type[0] == kDeviceClipboard) {
      std::array<std::uint8_t, 4> length_bytes{};
      if (auto read = co_await read_exact(socket, length_bytes); !read) {
        co_return "read-clipboard-length:" + read.error().message;
      }
      const std::uint64_t length = big_endian(length_bytes);
      if (length > kMaxDeviceClipboardBytes)
        co_return std::string(kClipboardTooLarge);
      std::vector<std::uint8_t> text(static_cast<std::size_t>(length));
      if (auto read = co_await read_exact(socket, text); !read) {
        co_return "read-clipboard-text:" + read.error().message;
      }
      std::string decoded(text.begin(), text.end());
      if (!text::is_valid_utf8(decoded))
        co_return std::string(kClipboardInvalidUtf8);
      (void)clipboard.send(std::move(decoded));
    } else if (type[0] == kDeviceAckClipboard) {
      std::array<std::uint8_t, 8> sequence{};
      if (auto read = co_await read_exact(socket, sequence); !read) {
        co_return "read-clipboard-ack:" + read.error().message;
      }
      (void)acks.send(big_endian(sequence));
    } else {
      co_return fmt::format("unknown-device-message:{}", type[0]);
    }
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
    // what changed() wakes for may have been replaced by a later number since. A named pointer:
    // as a temporary of the condition, g++ 12 builds a loop that crashes once it resumes.
    const std::shared_ptr<const LatestAck> latest = acks.borrow_and_update();
    if (*latest == expected)
      co_return Status{};
    if (!co_await acks.changed())
      co_return fail(std::string(kAckChannelClosed));
  }
}

} // namespace kavro::mirror
