#pragma once

// A data channel that the viewer opened, as webrtcbin hands it over.

#include "core/result.hpp"
#include "webrtc/detail/gst_ptr.hpp"

#include <cstdint>
#include <functional>
#include <gst/webrtc/webrtc.h>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::webrtc {

inline constexpr std::string_view kEmptyMessage = "an empty data-channel message cannot be sent";

class DataChannel {
public:
  // Called on webrtcbin's own thread: it must not block.
  using MessageHandler = std::function<void(std::span<const std::uint8_t>)>;

  explicit DataChannel(GstWebRTCDataChannel* channel); // takes a reference of its own
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel();

  const std::string& label() const noexcept { return label_; }
  // The SCTP stream that carries the channel.
  std::uint16_t stream_id() const noexcept { return stream_id_; }

  // One binary message (payload protocol identifier 53). An empty payload is refused with
  // kEmptyMessage; any other error is the stack's text (for example when the channel is not
  // open).
  Status send(std::span<const std::uint8_t> payload);
  void close();

  // Text and binary messages alike reach `handler` as bytes (a text message as its UTF-8 bytes).
  void on_message(MessageHandler handler);
  // Removes every handler; a call already running finishes, no new one starts.
  void disconnect_handlers();

private:
  static void on_data(GstWebRTCDataChannel*, GBytes* data, gpointer user_data);
  static void on_string(GstWebRTCDataChannel*, const gchar* text, gpointer user_data);

  gst::ObjectPtr<GstWebRTCDataChannel> channel_;
  std::string label_;
  std::uint16_t stream_id_ = 0;
  std::mutex handlers_mutex_;
  std::vector<gulong> handler_ids_;
};

} // namespace kavro::webrtc
