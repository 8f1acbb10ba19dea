/*
 * Runs a receiving WebRTC peer on webrtcbin and records what reaches it. The constructor lays out
 * the media sections and channels, make_offer and then apply_answer carry out the negotiation, and
 * the wait methods block the caller until a recorded state is reached or a limit passes. GStreamer
 * callbacks fill the channel, track and SCTP records under mutex_, and most of them then signal
 * changed_. Each incoming media pad gets a probe that counts RTP packets and a decoding branch
 * whose output is counted as frames.
 */
#include "tests/peers/viewer/viewer_peer.hpp"

#include "webrtc/detail/ice_config.hpp"
#include "webrtc/detail/webrtc_api.hpp"
#include "webrtc/session_description.hpp"

#include <algorithm>
#include <cstring>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace kavro::peers {

// Alternatives separated by semicolons, in order of preference: VP8, then three H264 variants that
// differ in payload number, packetization mode or profile. Only payload 102 offers the
// transport-wide congestion control header extension, as extmap-3. on_rtp looks that extension up
// by kViewerTwccExtensionId, so the two ids must agree or packets_with_twcc stays at zero.
const char* const kBrowserVideoCaps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true;"
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42001f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-goog-remb=(boolean)true,"
    "rtcp-fb-transport-cc=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
    "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01;"
    "application/x-rtp,media=video,encoding-name=H264,payload=127,clock-rate=90000,"
    "packetization-mode=(string)0,profile-level-id=(string)42001f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
    "rtcp-fb-nack-pli=(boolean)true;"
    "application/x-rtp,media=video,encoding-name=H264,payload=125,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true";
const char* const kBrowserAudioCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1,"
    "rtcp-fb-transport-cc=(boolean)true,"
    "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// One data channel and what happened on it. Labels need not be unique, hence the index parameter
// of the lookups. The flags only ever go from false to true: a channel that opened and then closed
// has both set. The channel pointer is a reference released in the destructor, and null if
// webrtcbin made no channel.
struct ViewerPeer::Channel {
  std::string label;
  GstWebRTCDataChannel* channel = nullptr;
  bool open = false;
  bool closed = false;
  std::vector<ChannelMessage> messages;
};

namespace {

// Bounds the per-packet lists of each track, so a long recording does not grow without end; the
// plain counters go on past it.
constexpr std::size_t kRecordedPackets = 4096;

// Blocks until the promise is answered and consumes the caller's reference to it. The reply
// belongs to the promise, so it is copied before the unref; the caller frees the copy, which is
// null when there was no reply.
GstStructure* await_reply(GstPromise* promise) {
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstStructure* copy = reply != nullptr ? gst_structure_copy(reply) : nullptr;
  gst_promise_unref(promise);
  return copy;
}

// A missing reply or one without an "error" field means success and gives an empty text. An error
// field that holds no error object still gives "error", so that the failure is not taken for
// success.
std::string reply_error(const GstStructure* reply) {
  if (reply == nullptr || !gst_structure_has_field(reply, "error"))
    return {};
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr ? error->message : "error";
  if (error != nullptr)
    g_error_free(error);
  return text;
}

// The view points at the name held by the factory, not at a copy. An element made without a
// factory gives an empty view.
std::string_view factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

// Works only for string properties: g_object_get hands out a newly allocated copy, which is freed
// here. Null becomes an empty string.
std::string string_property(gpointer object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

} // namespace

ViewerPeer::ViewerPeer(ViewerOptions options) : options_(std::move(options)) {
  // GStreamer as the host has it, with the program's own sctp plugin: whole messages both ways.
  (void)webrtc::build_webrtc_api();
  // Sinking the floating reference makes the pipeline this object's own until the destructor
  // releases it. webrtc_ is owned by the pipeline through gst_bin_add and is not released
  // separately.
  pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  webrtc::gather_on_every_local_address(webrtc_);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&ViewerPeer::on_pad_added), this);
  // Before the first channel, which makes the SCTP elements.
  g_signal_connect(webrtc_, "element-added", G_CALLBACK(&ViewerPeer::on_element_added), this);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);

  // Adds one receive-only section to the coming offer. The order of the calls sets the order of
  // the sections: video first, then audio. The returned transceiver is a reference of its own,
  // which is not needed here.
  auto add_section = [&](const std::string& caps_text) {
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &transceiver);
    if (transceiver != nullptr)
      gst_object_unref(transceiver);
    gst_caps_unref(caps);
  };
  for (std::size_t i = 0; i < options_.video_sections; ++i)
    add_section(options_.video_caps);
  if (options_.audio_section)
    add_section(options_.audio_caps);

  // The channels are created before any offer, so that the first offer already has the application
  // section they need.
  for (const auto& label : options_.channels)
    open_channel(label);
}

void ViewerPeer::close_transport() {
  // An end of stream into the DTLS encoder makes it send the close_notify.
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (factory_name(element) == "dtlsenc") {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      if (sink != nullptr) {
        gst_pad_send_event(sink, gst_event_new_eos());
        gst_object_unref(sink);
      }
    }
    // Drops the reference the iterator put into the value, so the value can take the next element.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

void ViewerPeer::open_channel(const std::string& label) {
  auto owned = std::make_unique<Channel>();
  owned->label = label;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &owned->channel);
  GstWebRTCDataChannel* channel = owned->channel;
  {
    // The record is stored before the handlers are connected, because they find their channel by
    // searching channels_. The lock ends with this block, since on_channel_open below takes it
    // again. A channel that could not be created keeps its record: waiting for it to open runs to
    // the limit and sending on it fails.
    std::lock_guard lock(mutex_);
    channels_.push_back(std::move(owned));
  }
  if (channel == nullptr)
    return;
  g_signal_connect(channel, "on-open", G_CALLBACK(&ViewerPeer::on_channel_open), this);
  g_signal_connect(channel, "on-close", G_CALLBACK(&ViewerPeer::on_channel_close), this);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(&ViewerPeer::on_channel_data), this);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(&ViewerPeer::on_channel_string), this);
  // The channel may have opened before "on-open" was connected, and that signal would not come
  // again. Reading the state afterwards closes the gap; if both paths run, the flag is just set
  // twice.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
    on_channel_open(G_OBJECT(channel), this);
}

ViewerPeer::~ViewerPeer() {
  // The handlers carry this object as their data, so they are disconnected first. Only then is the
  // pipeline stopped, which ends the streaming that drives the pad probes, and the references are
  // released last.
  for (auto& channel : channels_) {
    if (channel->channel != nullptr)
      g_signal_handlers_disconnect_by_data(channel->channel, this);
  }
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  for (auto& channel : channels_) {
    if (channel->channel != nullptr)
      gst_object_unref(channel->channel);
  }
  gst_object_unref(pipeline_);
}

// Returns the offer as JSON, or an empty string if webrtcbin gives no offer or no local
// description. It creates the offer, amends it, sets it as the local description and waits for the
// ICE candidates, so the result can be handed over in one piece without sending candidates later.
std::string ViewerPeer::make_offer(std::chrono::milliseconds gathering_limit) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
  GstStructure* reply = await_reply(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply != nullptr) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_structure_free(reply);
  }
  if (offer == nullptr)
    return {};
  // Like a browser, the viewer declares the data-channel message size it accepts; webrtcbin
  // would otherwise assume 65536 bytes for its own side too and refuse to send more.
  for (guint index = 0; index < gst_sdp_message_medias_len(offer->sdp); ++index) {
    // The description is edited in place, which has to happen before it is set as the local one
    // below.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, index));
    if (std::string_view(gst_sdp_media_get_media(media)) == "application") {
      gst_sdp_media_add_attribute(media, "max-message-size", "262144");
    }
  }
  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
  if (GstStructure* set = await_reply(promise))
    gst_structure_free(set);
  gst_webrtc_session_description_free(offer);

  // The result is ignored on purpose: when the limit passes first, the offer goes out with the
  // candidates found so far.
  wait_for(gathering_limit, [&] {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  });
  // Read back from webrtcbin instead of reusing the offer above, because the candidates are added
  // to webrtcbin's own copy.
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (local == nullptr)
    return {};
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return webrtc::write_session_description({webrtc::SdpType::Offer, sdp});
}

// Text that cannot be read leaves webrtcbin untouched and puts the reason into error_. Otherwise
// error_ takes the outcome of setting the description, so success also clears an earlier error.
bool ViewerPeer::apply_answer(std::string_view answer_json) {
  auto answer = webrtc::read_session_description(answer_json);
  if (!answer) {
    error_ = answer.error().message;
    return false;
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(answer->sdp.c_str(), &sdp);
  // The description takes over the parsed SDP, so freeing the description further down frees both.
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
  GstStructure* reply = await_reply(promise);
  gst_webrtc_session_description_free(description);
  error_ = reply_error(reply);
  if (reply != nullptr)
    gst_structure_free(reply);
  return error_.empty();
}

template <class Predicate>
bool ViewerPeer::wait_for(std::chrono::milliseconds limit, Predicate predicate) {
  // The predicate runs at least once, even with a limit of zero, and once more after the last
  // sleep before the deadline is judged. A condition that is already true thus never times out.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (true) {
    // Predicates lock mutex_ themselves, and it must not be locked twice by one thread, so it is
    // released around the call.
    lock.unlock();
    bool done = predicate();
    lock.lock();
    if (done)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // A change between the predicate and this wait is not noticed as a notification, and webrtcbin
    // properties such as the connection state notify nothing here. Waking every 10 ms covers both.
    changed_.wait_for(lock, 10ms);
  }
}

// Only the connected state ends the wait early; a connection that fails is reported when the limit
// passes.
bool ViewerPeer::wait_connected(std::chrono::milliseconds limit) {
  return wait_for(limit, [&] {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  });
}

// The index counts only channels with this label, since it is decremented only after the label
// matched. With labels a, b, a and index 1, the first a lowers it to 0, b is skipped and the
// second a is returned. The pointer stays usable after the lock is gone, because each record is
// allocated on its own and kept until destruction.
ViewerPeer::Channel* ViewerPeer::find_channel(std::string_view label, std::size_t index) {
  std::lock_guard lock(mutex_);
  for (auto& channel : channels_) {
    if (channel->label == label && index-- == 0)
      return channel.get();
  }
  return nullptr;
}

// The caller must hold mutex_; it is not taken here because the channel callbacks already have it.
ViewerPeer::Channel* ViewerPeer::channel_of(GObject* object) {
  for (auto& channel : channels_) {
    if (G_OBJECT(channel->channel) == object)
      return channel.get();
  }
  return nullptr;
}

// An unknown label or index fails at once instead of waiting out the limit.
bool ViewerPeer::wait_channel_open(std::string_view label, std::chrono::milliseconds limit,
                                   std::size_t index) {
  Channel* channel = find_channel(label, index);
  if (channel == nullptr)
    return false;
  return wait_for(limit, [&] {
    std::lock_guard lock(mutex_);
    return channel->open;
  });
}

bool ViewerPeer::wait_channel_closed(std::string_view label, std::chrono::milliseconds limit,
                                     std::size_t index) {
  Channel* channel = find_channel(label, index);
  if (channel == nullptr)
    return false;
  return wait_for(limit, [&] {
    std::lock_guard lock(mutex_);
    return channel->closed;
  });
}

// Returns whether the channel took the message, not whether the host received it. On failure
// error_ gets the reason; a later success does not clear it, so go by the return value.
bool ViewerPeer::send(std::string_view label, const std::vector<std::uint8_t>& data, bool as_text,
                      std::size_t index) {
  Channel* channel = find_channel(label, index);
  if (channel == nullptr || channel->channel == nullptr)
    return false;
  GError* error = nullptr;
  gboolean sent;
  if (as_text) {
    // The copy supplies the terminating zero the call needs. It also means that text ends at its
    // first zero byte.
    std::string text(data.begin(), data.end());
    sent = gst_webrtc_data_channel_send_string_full(channel->channel, text.c_str(), &error);
  } else {
    // An empty binary message is passed as null, which the call accepts as a message without data.
    GBytes* bytes = data.empty() ? nullptr : g_bytes_new(data.data(), data.size());
    sent = gst_webrtc_data_channel_send_data_full(channel->channel, bytes, &error);
    if (bytes != nullptr)
      g_bytes_unref(bytes);
  }
  if (error != nullptr) {
    error_ = error->message;
    g_error_free(error);
  }
  return sent != FALSE;
}

std::uint64_t ViewerPeer::buffered_amount(std::string_view label, std::size_t index) {
  Channel* channel = find_channel(label, index);
  if (channel == nullptr || channel->channel == nullptr)
    return 0;
  guint64 amount = 0;
  g_object_get(channel->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

// buffered_amount gives 0 for a channel that does not exist, so waiting on an unknown label
// succeeds at once, unlike the other channel waits.
bool ViewerPeer::wait_buffered_at_most(std::string_view label, std::uint64_t bytes,
                                       std::chrono::milliseconds limit, std::size_t index) {
  return wait_for(limit, [&] { return buffered_amount(label, index) <= bytes; });
}

// Joins the messages of every channel with this label, channel by channel in the order of
// creation. With several such channels this is not the order of arrival; received_on keeps them
// apart.
std::vector<ChannelMessage> ViewerPeer::received(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::vector<ChannelMessage> messages;
  for (const auto& channel : channels_) {
    if (channel->label == label) {
      messages.insert(messages.end(), channel->messages.begin(), channel->messages.end());
    }
  }
  return messages;
}

std::vector<ChannelMessage> ViewerPeer::received_on(std::string_view label,
                                                    std::size_t index) const {
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    if (channel->label == label && index-- == 0)
      return channel->messages;
  }
  return {};
}

bool ViewerPeer::wait_received(std::string_view label, std::size_t count,
                               std::chrono::milliseconds limit) {
  return wait_for(limit, [&] { return received(label).size() >= count; });
}

std::vector<ReceivedTrack> ViewerPeer::tracks() const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedTrack> result;
  for (const auto& [pad, track] : tracks_)
    result.push_back(track);
  // tracks_ is keyed by pad, which says nothing about the sections, so the copies are put in the
  // order of the SDP.
  std::sort(result.begin(), result.end(),
            [](const ReceivedTrack& a, const ReceivedTrack& b) { return a.mline < b.mline; });
  return result;
}

// Counts the tracks that reached the number, whichever they are. With tracks 2 and frames 30,
// counts of 31, 12 and 30 give two and end the wait. Audio tracks count too, by the buffers their
// decoder puts out. Without decoding the counts stay at zero, so any frames above zero runs to the
// limit.
bool ViewerPeer::wait_frames(std::size_t tracks, std::size_t frames,
                             std::chrono::milliseconds limit) {
  return wait_for(limit, [&] {
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    for (const auto& [pad, track] : tracks_) {
      if (track.frames_decoded >= frames)
        ++done;
    }
    return done >= tracks;
  });
}

// The caller must hold mutex_ and use the pointer only while holding it, as the callbacks change
// the track through it.
ReceivedTrack* ViewerPeer::track_of(GstPad* pad) {
  auto found = tracks_.find(pad);
  return found == tracks_.end() ? nullptr : &found->second;
}

void ViewerPeer::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
    return;
  ReceivedTrack track;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    track.mid = string_property(transceiver, "mid");
    g_object_get(transceiver, "mlineindex", &track.mline, nullptr);
    gst_object_unref(transceiver);
  }
  track.msid = string_property(pad, "msid");
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps != nullptr) {
    const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    track.kind = media != nullptr ? media : "";
    gst_caps_unref(caps);
  }
  // Copied because the track is moved into the map before decode needs its kind.
  std::string kind = track.kind;
  {
    // The track is entered before the probe is added and the pad is linked, so that the first
    // packet already finds it.
    std::lock_guard lock(self->mutex_);
    self->tracks_.emplace(pad, std::move(track));
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &ViewerPeer::on_rtp, self, nullptr);
  self->decode(pad, kind);
  self->changed_.notify_all();
}

namespace {

constexpr std::uint8_t kSctpData = 0;
constexpr std::uint8_t kSctpSack = 3;
constexpr std::uint8_t kSctpAbort = 6;
constexpr std::uint8_t kSctpNrSack = 16;
constexpr std::size_t kSctpCommonHeader = 12;
// The data of one packet at the association's path MTU of 1200 bytes.
constexpr std::uint32_t kSctpPacketData = 1200 - kSctpCommonHeader - 16;

// Reads network byte order: the bytes 00 00 04 94 give 1172. The casts come before the shifts
// because a byte shifted by 24 as an int could reach the sign bit.
std::uint32_t read_u32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
         at[3];
}

// Calls `chunk(type, value, value_length)` for each chunk of an SCTP packet (RFC 9260 3.2).
template <class Chunk> void for_each_sctp_chunk(GstBuffer* buffer, Chunk chunk) {
  GstMapInfo map = GST_MAP_INFO_INIT;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return;
  std::size_t at = kSctpCommonHeader;
  while (at + 4 <= map.size) {
    // The length covers the 4 header bytes as well as the value. Anything below 4 is malformed,
    // and a zero would keep the loop in place forever; a chunk reaching past the buffer ends the
    // walk too.
    const std::size_t length = std::size_t(map.data[at + 2]) << 8 | map.data[at + 3];
    if (length < 4 || at + length > map.size)
      break;
    // The value points into the mapped buffer and is valid only during the call.
    chunk(map.data[at], map.data + at + 4, length - 4);
    // Chunks start on 4-byte boundaries, but the length leaves out the padding: a length of 17
    // moves on by 20.
    at += (length + 3) & ~std::size_t{3};
  }
  gst_buffer_unmap(buffer, &map);
}

} // namespace

// Runs for each element webrtcbin adds and acts on the SCTP pair only. If one of the three timers
// is nonzero, all three are set, zeros included; if all are zero, the encoder keeps its defaults.
void ViewerPeer::on_element_added(GstBin*, GstElement* element, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  const auto name = factory_name(element);
  const auto& timers = self->options_.sctp_retransmission;
  if (name == "sctpenc" && (timers.rto_max_ms != 0 || timers.max_retransmits != 0 ||
                            timers.heartbeat_interval_ms != 0)) {
    g_object_set(element, "rto-max", timers.rto_max_ms, "association-max-retransmits",
                 timers.max_retransmits, "heartbeat-interval", timers.heartbeat_interval_ms,
                 nullptr);
  }
  const bool decoder = name == "sctpdec";
  if (!decoder && name != "sctpenc")
    return;
  // The decoder's input is what the host sent, the encoder's output what the viewer sends.
  GstPad* pad = gst_element_get_static_pad(element, decoder ? "sink" : "src");
  if (pad == nullptr)
    return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                    decoder ? &ViewerPeer::on_sctp_in : &ViewerPeer::on_sctp_out, self, nullptr);
  gst_object_unref(pad);
}

GstPadProbeReturn ViewerPeer::on_sctp_in(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  {
    std::lock_guard lock(self->mutex_);
    for_each_sctp_chunk(GST_PAD_PROBE_INFO_BUFFER(info),
                        [&](std::uint8_t type, const std::uint8_t* value, std::size_t length) {
                          // SACK and NR-SACK both begin with the cumulative TSN and the receive
                          // window, 4 bytes each, hence the minimum of 8. The window counts as
                          // closed when it cannot hold one full packet's data, 1200 - 12 - 16 =
                          // 1172 bytes: 1171 is closed, 1172 is open. The latest acknowledgement
                          // decides.
                          if ((type == kSctpSack || type == kSctpNrSack) && length >= 8) {
                            ++self->sctp_.acks;
                            // After the cumulative TSN: the advertised receive window.
                            self->host_window_closed_ = read_u32(value + 4) < kSctpPacketData;
                          }
                          if (type == kSctpAbort)
                            self->sctp_.aborted = true;
                        });
  }
  self->changed_.notify_all();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn ViewerPeer::on_sctp_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  bool data_sent = false;
  bool aborted = false;
  for_each_sctp_chunk(GST_PAD_PROBE_INFO_BUFFER(info),
                      [&](std::uint8_t type, const std::uint8_t*, std::size_t) {
                        data_sent = data_sent || type == kSctpData;
                        aborted = aborted || type == kSctpAbort;
                      });
  {
    std::lock_guard lock(self->mutex_);
    // Data sent while the host's last acknowledgement showed a closed window counts as a probe. It
    // is counted once per packet, however many data chunks the packet carries.
    if (data_sent && self->host_window_closed_)
      ++self->sctp_.window_probes;
    self->sctp_.aborted = self->sctp_.aborted || aborted;
  }
  self->changed_.notify_all();
  return GST_PAD_PROBE_OK;
}

SctpTraffic ViewerPeer::sctp_traffic() const {
  std::lock_guard lock(mutex_);
  return sctp_;
}

// The predicate gets a copy and is called without the lock held, so it may use the viewer's other
// methods.
bool ViewerPeer::wait_sctp_traffic(std::chrono::milliseconds limit,
                                   const std::function<bool(const SctpTraffic&)>& predicate) {
  return wait_for(limit, [&] { return predicate(sctp_traffic()); });
}

// Any kind other than "video" is treated as Opus audio. If the branch cannot be built, the pad
// stays unlinked, though its track remains listed.
void ViewerPeer::decode(GstPad* pad, const std::string& kind) {
  const bool video = kind == "video";
  std::string description = !options_.decode ? "fakesink sync=false"
                            : video ? "rtph264depay ! h264parse ! openh264dec name=decoder ! "
                                      "fakesink sync=false"
                                    : "rtpopusdepay ! opusdec name=decoder ! fakesink sync=false";
  GError* error = nullptr;
  // TRUE gives the bin ghost pads for its unlinked ends, which is where the "sink" pad used below
  // comes from.
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (bin == nullptr) {
    if (error != nullptr)
      g_error_free(error);
    return;
  }
  gst_bin_add(GST_BIN(pipeline_), bin);
  // The plain fakesink branch has no element of this name, so without decoding no probe is added
  // and frames_decoded stays at zero.
  if (GstElement* decoder = gst_bin_get_by_name(GST_BIN(bin), "decoder")) {
    GstPad* decoded = gst_element_get_static_pad(decoder, "src");
    // The probe sits on the decoder's pad, but tracks_ is keyed by webrtcbin's pad, so both
    // pointers travel with it. The pair is deleted by the notify function when the probe goes.
    auto* probe_data = new std::pair<ViewerPeer*, GstPad*>(this, pad);
    gst_pad_add_probe(decoded, GST_PAD_PROBE_TYPE_BUFFER, &ViewerPeer::on_decoded, probe_data,
                      [](gpointer p) { delete static_cast<std::pair<ViewerPeer*, GstPad*>*>(p); });
    gst_object_unref(decoded);
    gst_object_unref(decoder);
  }
  // The new bin is brought to the pipeline's state before it is linked, since an element that is
  // not running would refuse the first packets.
  gst_element_sync_state_with_parent(bin);
  GstPad* sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// Only observes: every path returns OK, so the packet goes on to the decoding branch. The header
// fields are read before the lock is taken, which keeps the locked part short.
GstPadProbeReturn ViewerPeer::on_rtp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buffer == nullptr || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return GST_PAD_PROBE_OK;
  const int payload_type = gst_rtp_buffer_get_payload_type(&rtp);
  const std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  gpointer extension = nullptr;
  guint size = 0;
  const bool twcc = gst_rtp_buffer_get_extension_onebyte_header(&rtp, kViewerTwccExtensionId, 0,
                                                                &extension, &size) != FALSE;
  gst_rtp_buffer_unmap(&rtp);
  std::lock_guard lock(self->mutex_);
  if (ReceivedTrack* track = self->track_of(pad)) {
    ++track->packets;
    if (twcc)
      ++track->packets_with_twcc;
    if (track->payload_types.size() < kRecordedPackets)
      track->payload_types.push_back(payload_type);
    // The packets of one frame share a timestamp, so only a change from the last entry is
    // recorded: 3000, 3000, 6000 gives two entries.
    if ((track->frame_timestamps.empty() || track->frame_timestamps.back() != timestamp) &&
        track->frame_timestamps.size() < kRecordedPackets) {
      track->frame_timestamps.push_back(timestamp);
    }
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn ViewerPeer::on_decoded(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto [self, pad] = *static_cast<std::pair<ViewerPeer*, GstPad*>*>(data);
  {
    std::lock_guard lock(self->mutex_);
    if (ReceivedTrack* track = self->track_of(pad))
      ++track->frames_decoded;
  }
  self->changed_.notify_all();
  return GST_PAD_PROBE_OK;
}

void ViewerPeer::on_channel_open(GObject* channel, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  {
    std::lock_guard lock(self->mutex_);
    if (Channel* found = self->channel_of(channel))
      found->open = true;
  }
  self->changed_.notify_all();
}

void ViewerPeer::on_channel_close(GObject* channel, gpointer data) {
  auto* self = static_cast<ViewerPeer*>(data);
  {
    std::lock_guard lock(self->mutex_);
    if (Channel* found = self->channel_of(channel))
      found->closed = true;
  }
  self->changed_.notify_all();
}

// A null message is recorded as an empty one. The size is added only to a pointer that is not
// null, so the range is then empty.
void ViewerPeer::on_channel_data(GObject* channel, GBytes* data, gpointer self_data) {
  auto* self = static_cast<ViewerPeer*>(self_data);
  gsize size = 0;
  const auto* bytes =
      data != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size)) : nullptr;
  {
    std::lock_guard lock(self->mutex_);
    if (Channel* found = self->channel_of(channel)) {
      found->messages.push_back(
          {std::vector<std::uint8_t>(bytes, bytes + (bytes ? size : 0)), false});
    }
  }
  self->changed_.notify_all();
}

// Text is kept as its bytes without the terminating zero and marked true, which tells it from
// binary data. Null is recorded as an empty text.
void ViewerPeer::on_channel_string(GObject* channel, const gchar* text, gpointer self_data) {
  auto* self = static_cast<ViewerPeer*>(self_data);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  const std::size_t size = text != nullptr ? std::strlen(text) : 0;
  {
    std::lock_guard lock(self->mutex_);
    if (Channel* found = self->channel_of(channel)) {
      found->messages.push_back({std::vector<std::uint8_t>(bytes, bytes + size), true});
    }
  }
  self->changed_.notify_all();
}

} // namespace kavro::peers
