#pragma once

// The phone's clipboard texts relayed to a shard viewer who subscribed to them, as ClipboardEvent
// frames on the shard's reliable channel; one relay per file channel at most.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/uuid.hpp"
#include "host/capture/host_context.hpp"
#include "mirror/device_messages.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

// A text whose frame would be larger is never sent.
inline constexpr std::size_t kMaxRelayedClipboardBytes = 262144;
inline constexpr std::string_view kClipboardTextTooLarge = "text-too-large";
inline constexpr std::string_view kClipboardEncodeFailed = "encode-failed";

// One clipboard text of a phone, under the id the viewer knows the phone by.
struct DeviceClipboardEvent {
  std::string device_id;
  std::string text;

  static constexpr auto json_record = json::record(
      "struct DeviceClipboardEvent", json::field("device_id", &DeviceClipboardEvent::device_id),
      json::field("text", &DeviceClipboardEvent::text));
};

// The ClipboardEvent frame of a text: the type byte, then the compact JSON of the event; none when
// the event cannot be written, as a field that is not UTF-8 cannot.
std::optional<std::vector<std::uint8_t>> clipboard_event_frame(const DeviceClipboardEvent& event);

struct ClipboardRelayInputs {
  std::string device_id;
  std::string adb_serial;
  mirror::ClipboardReceiver texts;
  mirror::ReaderStatusReceiver reader_status;
  Uuid shard_id;
  std::shared_ptr<webrtc::ShardPeer> peer;
};

// Runs until a send fails, the phone's reader stops or its status ends, or it is aborted. Its
// lines go to the context's log.
boost::asio::awaitable<void> relay_shared_clipboard(HostContext context,
                                                    ClipboardRelayInputs inputs);

// A consumer of one phone's clipboard texts: each text is counted and logged, one that is too
// large is dropped, the others go to `route`; lag, the channel's end and the reader's stop are
// logged with the same lines for every consumer.
struct ClipboardTextLoop {
  std::string device_id;
  std::string adb_serial;
  mirror::ClipboardReceiver texts;
  mirror::ReaderStatusReceiver reader_status;
  std::function<void(std::string_view name, json::Value details)> log;
  // Takes a text of at most kMaxRelayedClipboardBytes with its length in Unicode scalars; false
  // ends the loop.
  std::function<boost::asio::awaitable<bool>(std::string text, std::size_t length)> route;
  // Whether the drop line carries the text's length.
  bool drop_line_has_length = true;
};

boost::asio::awaitable<void> run_clipboard_text_loop(ClipboardTextLoop loop);

} // namespace kavro::host
