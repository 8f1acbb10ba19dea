/*
 * Turns a phone's clipboard texts into frames on a viewer's reliable channel. TextLoop waits on
 * the text channel and the reader's status together, logs and size-checks a text, then awaits the
 * route callback, whose false ends the loop. relay_shared_clipboard supplies such a callback,
 * which encodes the text with clipboard_event_frame and sends it. One text is routed to its end
 * before the next is received, so their order is kept and a slow send holds up the loop.
 */
#include "host/channels/clipboard_relay.hpp"

#include "core/async/select.hpp"
#include "core/text/utf8.hpp"
#include "host/channels/detail/file_channel.hpp"
#include "webrtc/shard_channels.hpp"

namespace kavro::host {
namespace {

namespace asio = boost::asio;

class TextLoop {
public:
  explicit TextLoop(ClipboardTextLoop loop) : in_(std::move(loop)) {}

  asio::awaitable<void> run();

private:
  // False when the loop ends.
  asio::awaitable<bool> forward(std::string text);
  bool reader_failed(const mirror::ReaderStatus& status) const;

  ClipboardTextLoop in_;
  // Numbers the received texts from 1, dropped ones included; texts lost to lag take no number.
  std::uint64_t sequence_ = 0;
};

asio::awaitable<bool> TextLoop::forward(std::string text) {
  ++sequence_;
  const std::size_t length = text::scalar_count(text);
  in_.log("CLIPBOARD_ANDROID_EVENT", {{"deviceId", in_.device_id},
                                      {"sequence", sequence_},
                                      {"serial", in_.adb_serial},
                                      {"textLength", length}});
  // The limit is in bytes while the logged length is in scalars: 100,000 characters of three bytes
  // each have length 100000 but take 300,000 bytes, over 262,144, and are dropped. Only this text
  // is lost; the loop goes on.
  if (text.size() > kMaxRelayedClipboardBytes) {
    json::Value dropped{{"deviceId", in_.device_id}, {"reason", kClipboardTextTooLarge}};
    if (in_.drop_line_has_length)
      dropped["textLength"] = length;
    in_.log("CLIPBOARD_HOST_DROP", std::move(dropped));
    co_return true;
  }
  co_return co_await in_.route(std::move(text), length);
}

// An empty status reports no stop, so the loop continues. With a reason set, the error line and
// the stop line both carry it, and true tells run to end.
bool TextLoop::reader_failed(const mirror::ReaderStatus& status) const {
  if (!status)
    return false;
  in_.log("SCRCPY_READER_ERROR",
          {{"deviceId", in_.device_id}, {"reason", *status}, {"serial", in_.adb_serial}});
  in_.log("SCRCPY_READER_STOP",
          {{"deviceId", in_.device_id}, {"reason", *status}, {"serial", in_.adb_serial}});
  return true;
}

asio::awaitable<void> TextLoop::run() {
  using Kind = async::broadcast::RecvError::Kind;
  for (;;) {
    auto chosen = co_await async::select(in_.texts, in_.reader_status);
    if (chosen.index() == 0) {
      auto received = std::move(std::get<0>(chosen));
      if (received) {
        if (!co_await forward(std::move(*received)))
          co_return;
        continue;
      }
      // Lag loses the skipped texts but leaves the channel usable, so the loop goes on; another
      // kind of error is taken as the channel's end.
      if (received.error().kind() == Kind::lagged) {
        in_.log("SCRCPY_READER_ERROR", {{"deviceId", in_.device_id},
                                        {"reason", mirror::kClipboardEventsLagged},
                                        {"serial", in_.adb_serial},
                                        {"skipped", received.error().missed()}});
        continue;
      }
      in_.log("SCRCPY_READER_STOP", {{"deviceId", in_.device_id},
                                     {"reason", mirror::kClipboardChannelClosed},
                                     {"serial", in_.adb_serial}});
      co_return;
    }
    if (!std::get<1>(chosen))
      co_return; // the status can no longer change
    if (reader_failed(*in_.reader_status.borrow()))
      co_return;
  }
}

} // namespace

std::optional<std::vector<std::uint8_t>> clipboard_event_frame(const DeviceClipboardEvent& event) {
  // The JSON writer passes bytes through as they are, so a field that is not UTF-8 would make a
  // frame the viewer cannot read as JSON text.
  if (!text::is_valid_utf8(event.device_id) || !text::is_valid_utf8(event.text))
    return std::nullopt;
  const std::string json = json::write_record(event);
  std::vector<std::uint8_t> frame;
  frame.reserve(json.size() + 1);
  frame.push_back(static_cast<std::uint8_t>(FileFrameType::ClipboardEvent));
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

asio::awaitable<void> run_clipboard_text_loop(ClipboardTextLoop loop) {
  TextLoop running(std::move(loop));
  co_await running.run();
}

asio::awaitable<void> relay_shared_clipboard(HostContext context, ClipboardRelayInputs inputs) {
  auto log = [context](std::string_view name, json::Value details) {
    context.record(name, details);
  };
  // The coroutine reads its captures through the closure, so the closure must outlive each call.
  // It does: the loop object keeps it in in_.route and awaits each call to its end.
  auto route = [device_id = inputs.device_id, shard_id = inputs.shard_id, peer = inputs.peer,
                log](std::string text, std::size_t length) -> asio::awaitable<bool> {
    log("CLIPBOARD_SHARED_ROUTE",
        {{"deviceId", device_id}, {"shardId", shard_id.to_string()}, {"textLength", length}});
    auto frame = clipboard_event_frame({device_id, std::move(text)});
    if (!frame) {
      log("CLIPBOARD_HOST_DROP",
          {{"deviceId", device_id}, {"reason", kClipboardEncodeFailed}, {"textLength", length}});
      // Only this text is lost; a failed send below returns false instead and ends the relay.
      co_return true;
    }
    const auto sent = co_await webrtc::send_shard_reliable_message(*peer, std::move(*frame));
    log("CLIPBOARD_SHARED_SEND",
        {{"deviceId", device_id}, {"result", sent ? "ok" : "failed"}, {"textLength", length}});
    co_return sent.has_value();
  };
  co_await run_clipboard_text_loop({.device_id = inputs.device_id,
                                    .adb_serial = inputs.adb_serial,
                                    .texts = std::move(inputs.texts),
                                    .reader_status = std::move(inputs.reader_status),
                                    .log = log,
                                    .route = route});
}

} // namespace kavro::host
