#include "webrtc/detail/shard_streams.hpp"

#include "webrtc/detail/gst_ptr.hpp"

#include <algorithm>
#include <charconv>
#include <gst/sctp/sctpreceivemeta.h>
#include <string_view>

namespace kavro::webrtc {
namespace {

using SharedInbox = std::shared_ptr<ShardInbox>;

// RFC 8832: message type 0x03, channel type, priority (2), reliability parameter (4), label
// length (2), protocol length (2), then the label and the protocol.
constexpr std::uint8_t kDataChannelOpen = 0x03;
constexpr std::size_t kOpenHeaderSize = 12;

// RFC 8831: string, string partial (deprecated), binary, binary partial (deprecated), and the
// empty string and empty binary messages, whose one byte carries nothing.
constexpr std::uint32_t kStringPpid = 51;
constexpr std::uint32_t kStringPartialPpid = 52;
constexpr std::uint32_t kBinaryPpid = 53;
constexpr std::uint32_t kBinaryPartialPpid = 54;
constexpr std::uint32_t kStringEmptyPpid = 56;
constexpr std::uint32_t kBinaryEmptyPpid = 57;

constexpr std::string_view kSctpDecoder = "sctpdec";

// One stream of the association, from its pad's first message on. Used by that pad's streaming
// thread alone.
struct StreamTap {
  SharedInbox inbox;
  std::uint16_t stream = 0;
  // From the stream's first DATA_CHANNEL_OPEN, as webrtcbin announces the channel once.
  std::optional<ShardChannelKind> kind;
  // A file channel's frames wait for webrtcbin's announcement of it (which follows the open,
  // on webrtcbin's thread): the count of announcements of the stream that means this channel.
  std::uint64_t announcement = 0;
  bool announced = false;
};

void delete_tap(gpointer tap) {
  delete static_cast<StreamTap*>(tap);
}

void delete_inbox_closure(gpointer inbox, GClosure*) {
  delete static_cast<SharedInbox*>(inbox);
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

class MappedBuffer {
public:
  explicit MappedBuffer(GstBuffer* buffer) : buffer_(buffer) {
    mapped_ = gst_buffer_map(buffer_, &map_, GST_MAP_READ) != FALSE;
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (mapped_)
      gst_buffer_unmap(buffer_, &map_);
  }
  bool mapped() const noexcept { return mapped_; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return mapped_ ? std::span<const std::uint8_t>(map_.data, map_.size)
                   : std::span<const std::uint8_t>();
  }

private:
  GstBuffer* buffer_;
  GstMapInfo map_ = GST_MAP_INFO_INIT;
  bool mapped_ = false;
};

Forwarded forward(StreamTap& tap, std::span<const std::uint8_t> payload) {
  if (*tap.kind == ShardChannelKind::control)
    return forward_control_message(payload, *tap.inbox);
  if (!tap.announced) {
    tap.announced = tap.inbox->wait_file_stream_announced(tap.stream, tap.announcement);
    if (!tap.announced)
      return Forwarded::dropped;
  }
  return forward_file_message(payload, *tap.inbox);
}

// The stream a pad of the decoder carries, from its name ("src_<stream>").
std::optional<std::uint16_t> stream_of(GstPad* pad) {
  const std::string name = gst::take_string(gst_pad_get_name(pad));
  constexpr std::string_view kPrefix = "src_";
  const std::string_view text = name;
  if (!text.starts_with(kPrefix))
    return std::nullopt;
  std::uint16_t stream = 0;
  const auto digits = text.substr(kPrefix.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stream);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return stream;
}

GstPadProbeReturn take_stream_message(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& tap = *static_cast<StreamTap*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const auto* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (meta == nullptr)
    return GST_PAD_PROBE_OK;
  if (meta->ppid == kEstablishmentPpid) {
    if (!tap.kind) {
      MappedBuffer message(buffer);
      if (auto label = channel_open_label(message.bytes())) {
        tap.kind = shard_channel_kind(*label);
        tap.announcement = tap.inbox->file_stream_announcements(tap.stream) + 1;
      }
    }
    return GST_PAD_PROBE_OK;
  }
  const DataPayload carried = data_payload_of(meta->ppid);
  // webrtcbin refuses what it cannot read and closes the channel.
  if (carried == DataPayload::none)
    return GST_PAD_PROBE_OK;
  if (tap.kind && *tap.kind != ShardChannelKind::refused) {
    MappedBuffer message(buffer);
    if (carried == DataPayload::empty || message.mapped())
      (void)forward(tap, carried == DataPayload::empty ? std::span<const std::uint8_t>()
                                                       : message.bytes());
  }
  // Taken, or of a channel that was refused or never opened: webrtcbin would hand it to nobody.
  return GST_PAD_PROBE_DROP;
}

void on_stream_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
    return;
  const auto stream = stream_of(pad);
  if (!stream)
    return;
  // The pad's task starts after this signal, so the probe sees the stream's first message.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, take_stream_message,
                    new StreamTap{.inbox = *static_cast<SharedInbox*>(data),
                                  .stream = *stream,
                                  .kind = std::nullopt,
                                  .announcement = 0,
                                  .announced = false},
                    delete_tap);
}

void on_element_added(GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr ||
      std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != kSctpDecoder)
    return;
  const SharedInbox& inbox = *static_cast<SharedInbox*>(data);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_stream_pad_added),
                        new SharedInbox(inbox), delete_inbox_closure, GConnectFlags{});
}

} // namespace

std::optional<std::string> channel_open_label(std::span<const std::uint8_t> message) {
  if (message.size() < kOpenHeaderSize || message[0] != kDataChannelOpen)
    return std::nullopt;
  const std::size_t label_length = read_u16(message, 8);
  const std::size_t protocol_length = read_u16(message, 10);
  if (message.size() - kOpenHeaderSize < label_length + protocol_length)
    return std::nullopt;
  const auto label = message.subspan(kOpenHeaderSize, label_length);
  const auto end = std::find(label.begin(), label.end(), std::uint8_t{0});
  return std::string(label.begin(), end);
}

DataPayload data_payload_of(std::uint32_t ppid) {
  switch (ppid) {
  case kStringPpid:
  case kStringPartialPpid:
  case kBinaryPpid:
  case kBinaryPartialPpid:
    return DataPayload::payload;
  case kStringEmptyPpid:
  case kBinaryEmptyPpid:
    return DataPayload::empty;
  default:
    return DataPayload::none;
  }
}

void take_shard_messages_from_streams(GstElement* webrtcbin, std::shared_ptr<ShardInbox> inbox) {
  g_signal_connect_data(webrtcbin, "element-added", G_CALLBACK(on_element_added),
                        new SharedInbox(std::move(inbox)), delete_inbox_closure, GConnectFlags{});
}

} // namespace kavro::webrtc
