/*
 * Wraps one GStreamer WebRTC data channel: outgoing bytes go through `send`, and incoming text and
 * binary signals end in one handler. Each signal connection owns a share of that handler, so the
 * callbacks never touch the wrapper itself. The connection ids are kept under a mutex and removed
 * on request or at destruction.
 */
#include "webrtc/detail/data_channel.hpp"

#include <cstring>
#include <memory>

namespace kavro::webrtc {

namespace {

using SharedHandler = std::shared_ptr<DataChannel::MessageHandler>;

void free_handler(gpointer handler, GClosure*) {
  // GLib calls this when it drops a connection's closure. It frees that connection's share; the
  // handler goes with the last one.
  delete static_cast<SharedHandler*>(handler);
}

} // namespace

DataChannel::DataChannel(GstWebRTCDataChannel* channel) : channel_(gst::ref(channel)) {
  gchar* label = nullptr;
  gint id = 0;
  // Read once, so label and id must be settled before the wrapper is built. The label comes back
  // as a new string, which take_string frees.
  g_object_get(channel, "label", &label, "id", &id, nullptr);
  label_ = gst::take_string(label);
  stream_id_ = static_cast<std::uint16_t>(id);
}

DataChannel::~DataChannel() {
  // The channel may outlive this wrapper through other references and would otherwise go on
  // calling the handler.
  disconnect_handlers();
}

Status DataChannel::send(std::span<const std::uint8_t> payload) {
  // webrtcbin 1.22 sends an empty message as a buffer of no bytes, which its SCTP element
  // refuses with a stream error that closes the channel: refused here, the channel stays open.
  if (payload.empty())
    return fail(kEmptyMessage);
  GError* raw_error = nullptr;
  // Copies the payload, so the caller's span need only last for this call.
  GBytes* bytes = g_bytes_new(payload.data(), payload.size());
  gboolean sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &raw_error);
  g_bytes_unref(bytes);
  gst::ErrorPtr error(raw_error);
  if (sent == FALSE)
    return fail(gst::error_text(error.get(), "data channel send failed"));
  return {};
}

void DataChannel::close() {
  gst_webrtc_data_channel_close(channel_.get());
}

void DataChannel::on_data(GstWebRTCDataChannel*, GBytes* data, gpointer user_data) {
  auto& forward = **static_cast<SharedHandler*>(user_data);
  gsize size = 0;
  // A null `data` becomes an empty span, so the handler must accept a payload of no bytes.
  const void* bytes = data != nullptr ? g_bytes_get_data(data, &size) : nullptr;
  forward(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), bytes ? size : 0));
}

void DataChannel::on_string(GstWebRTCDataChannel*, const gchar* text, gpointer user_data) {
  auto& forward = **static_cast<SharedHandler*>(user_data);
  const auto size = text != nullptr ? std::strlen(text) : 0;
  forward(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text), size));
}

void DataChannel::on_message(MessageHandler handler) {
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  auto connect = [&](const char* signal, GCallback callback) {
    // Each connection gets its own heap-allocated share, because each closure frees its own.
    // Calling on_message again adds another handler and replaces none.
    return g_signal_connect_data(channel_.get(), signal, callback, new SharedHandler(shared),
                                 free_handler, GConnectFlags{});
  };
  gulong data_id = connect("on-message-data", G_CALLBACK(&DataChannel::on_data));
  gulong string_id = connect("on-message-string", G_CALLBACK(&DataChannel::on_string));
  std::lock_guard lock(handlers_mutex_);
  handler_ids_.push_back(data_id);
  handler_ids_.push_back(string_id);
}

void DataChannel::disconnect_handlers() {
  std::vector<gulong> ids;
  {
    std::lock_guard lock(handlers_mutex_);
    // Taking the ids out under the lock means each is disconnected once, even with two callers.
    // Disconnecting runs unlocked, since it may destroy the handler and whatever it captured.
    ids.swap(handler_ids_);
  }
  for (gulong id : ids)
    g_signal_handler_disconnect(channel_.get(), id);
}

} // namespace kavro::webrtc
