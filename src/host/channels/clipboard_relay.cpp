#include "host/channels/clipboard_relay.hpp"

#include "core/async/select.hpp"
#include "core/text/utf8.hpp"
#include "host/channels/file_channel.hpp"
#include "webrtc/shard_channels.hpp"

namespace kavro::host {
namespace {

namespace asio = boost::asio;

class Relay {
public:
  explicit Relay(ClipboardRelayInputs inputs) : in_(std::move(inputs)) {}

  asio::awaitable<void> run();

private:
  void log(std::string_view name, json::Value details) const {
    mirror::record_host_event(in_.events, name, details);
  }
  // False when the relay ends.
  asio::awaitable<bool> forward(std::string text);
  bool reader_failed(const mirror::ReaderStatus& status) const;

  ClipboardRelayInputs in_;
  std::uint64_t sequence_ = 0;
};

asio::awaitable<bool> Relay::forward(std::string text) {
  ++sequence_;
  const std::size_t length = text::scalar_count(text);
  log("CLIPBOARD_ANDROID_EVENT", {{"deviceId", in_.device_id},
                                  {"sequence", sequence_},
                                  {"serial", in_.adb_serial},
                                  {"textLength", length}});
  if (text.size() > kMaxRelayedClipboardBytes) {
    log("CLIPBOARD_HOST_DROP",
        {{"deviceId", in_.device_id}, {"reason", kClipboardTextTooLarge}, {"textLength", length}});
    co_return true;
  }
  log("CLIPBOARD_SHARED_ROUTE",
      {{"deviceId", in_.device_id}, {"shardId", in_.shard_id.to_string()}, {"textLength", length}});
  auto frame = clipboard_event_frame({in_.device_id, std::move(text)});
  const auto sent = co_await webrtc::send_shard_reliable_message(*in_.peer, std::move(frame));
  log("CLIPBOARD_SHARED_SEND",
      {{"deviceId", in_.device_id}, {"result", sent ? "ok" : "failed"}, {"textLength", length}});
  co_return sent.has_value();
}

bool Relay::reader_failed(const mirror::ReaderStatus& status) const {
  if (!status)
    return false;
  log("SCRCPY_READER_ERROR",
      {{"deviceId", in_.device_id}, {"reason", *status}, {"serial", in_.adb_serial}});
  log("SCRCPY_READER_STOP",
      {{"deviceId", in_.device_id}, {"reason", *status}, {"serial", in_.adb_serial}});
  return true;
}

asio::awaitable<void> Relay::run() {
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
      if (received.error().kind() == Kind::lagged) {
        log("SCRCPY_READER_ERROR", {{"deviceId", in_.device_id},
                                    {"reason", mirror::kClipboardEventsLagged},
                                    {"serial", in_.adb_serial},
                                    {"skipped", received.error().missed()}});
        continue;
      }
      log("SCRCPY_READER_STOP", {{"deviceId", in_.device_id},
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

std::vector<std::uint8_t> clipboard_event_frame(const DeviceClipboardEvent& event) {
  const std::string json = json::write_record(event);
  std::vector<std::uint8_t> frame;
  frame.reserve(json.size() + 1);
  frame.push_back(static_cast<std::uint8_t>(FileFrameType::ClipboardEvent));
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

asio::awaitable<void> relay_shared_clipboard(ClipboardRelayInputs inputs) {
  Relay relay(std::move(inputs));
  co_await relay.run();
}

} // namespace kavro::host
