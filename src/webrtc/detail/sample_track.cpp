/*
 * Feeds encoded samples into webrtcbin through a source, payloader and caps filter built for each
 * track. add_to builds and links the chain, settle_binding records whether negotiation gave the
 * track a section, and write then stamps and queues samples until detach or the transport's end.
 * One mutex orders writes against each other and against detach; the binding and transport flags
 * are atomics, so testing them takes no stack lock.
 */
#include "webrtc/detail/sample_track.hpp"

#include <gst/app/gstappsrc.h>
#include <random>
#include <string_view>

namespace kavro::webrtc {
namespace {

constexpr std::string_view kLinkFailed = "could not link the track to webrtcbin";
constexpr std::string_view kElementFailed = "could not create the track's elements";
constexpr std::string_view kPeerTransportEnded = "the remote peer closed the connection";
constexpr std::string_view kPeerClosed = "the peer connection is closed";
// Samples waiting in a track's source before it refuses more: a stalled pipeline must not grow
// without bound.
constexpr guint64 kSourceQueueBytes = 16 * 1024 * 1024;

// Draws from 1 to 0xfffffffe, leaving out zero and the highest value. Each thread has its own
// generator, so no lock is needed.
std::uint32_t random_ssrc() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> pick(1, 0xfffffffeU);
  return pick(generator);
}

gst::CapsPtr source_caps(MediaKind kind) {
  return gst::CapsPtr(gst_caps_from_string(
      kind == MediaKind::Video
          ? "video/x-h264,stream-format=byte-stream,alignment=au"
          : "audio/x-opus,channel-mapping-family=(int)0,channels=(int)2,rate=(int)48000"));
}

void release_sample(gpointer bytes) {
  delete static_cast<SampleBytes*>(bytes);
}

} // namespace

SampleTrack::SampleTrack(TrackSpec spec, std::shared_ptr<const PeerState> peer)
    : spec_(std::move(spec)), peer_(std::move(peer)), ssrc_(random_ssrc()) {}

SampleTrack::~SampleTrack() = default;

Result<std::shared_ptr<SampleTrack>> SampleTrack::add_to(GstBin* pipeline, GstElement* webrtc,
                                                         std::shared_ptr<const PeerState> peer,
                                                         TrackSpec spec) {
  std::shared_ptr<SampleTrack> track(new SampleTrack(std::move(spec), std::move(peer)));
  // Without a codec the track has neither source nor transceiver: mid() gives none, has_room() is
  // true and write() succeeds without doing anything.
  if (!track->spec_.codec)
    return track;
  const ChosenCodec& codec = *track->spec_.codec;
  const bool video = track->spec_.kind == MediaKind::Video;

  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* payloader = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (source == nullptr || payloader == nullptr || filter == nullptr) {
    // New elements carry a floating reference; sinking it first lets the unref free them.
    for (GstElement* element : {source, payloader, filter}) {
      if (element != nullptr)
        gst_object_unref(gst_object_ref_sink(element));
    }
    return fail(kElementFailed);
  }
  auto caps = source_caps(track->spec_.kind);
  // With block off and the upstream leak, a full queue drops the incoming sample instead of
  // stalling the writer. Timestamps come from write(), hence do-timestamp is off.
  g_object_set(source, "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
               "do-timestamp", FALSE, "max-bytes", kSourceQueueBytes, "block", FALSE, "leaky-type",
               GST_APP_LEAKY_TYPE_UPSTREAM, nullptr);
  g_object_set(payloader, "pt", static_cast<guint>(codec.payload_type), "ssrc", track->ssrc_,
               nullptr);
  // -1 repeats the H.264 parameter sets before every IDR frame, so a decoder can start at any of
  // them.
  if (video)
    g_object_set(payloader, "config-interval", -1, nullptr);
  auto rtp_caps = payloader_caps(codec, track->ssrc_);
  g_object_set(filter, "caps", rtp_caps.get(), nullptr);

  gst_bin_add_many(pipeline, source, payloader, filter, nullptr);
  // The bin now owns the elements; this extra reference keeps the source valid for write() and
  // has_room() as long as the track lives.
  track->source_ = gst::ref(source);
  if (gst_element_link_many(source, payloader, filter, nullptr) == FALSE) {
    return fail(kLinkFailed);
  }
  gst::ObjectPtr<GstPad> sink(gst_element_request_pad_simple(webrtc, "sink_%u"));
  gst::ObjectPtr<GstPad> filter_src(gst_element_get_static_pad(filter, "src"));
  if (!sink || !filter_src)
    return fail(kLinkFailed);
  g_object_set(sink.get(), "msid", track->spec_.stream_id.c_str(), nullptr);
  if (gst_pad_link(filter_src.get(), sink.get()) != GST_PAD_LINK_OK) {
    return fail(kLinkFailed);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  track->transceiver_.reset(transceiver);
  if (!track->transceiver_)
    return fail(kLinkFailed);
  auto preferences = codec_preferences(codec, track->ssrc_);
  g_object_set(transceiver, "codec-preferences", preferences.get(), nullptr);
  if (video)
    g_object_set(transceiver, "do-nack", TRUE, nullptr);

  // Elements added to a pipeline that is already running stay in their initial state until they
  // are synced with it.
  for (GstElement* element : {source, payloader, filter}) {
    gst_element_sync_state_with_parent(element);
  }
  return track;
}

std::optional<std::string> SampleTrack::mid() const {
  if (!transceiver_)
    return std::nullopt;
  gchar* mid = nullptr;
  g_object_get(transceiver_.get(), "mid", &mid, nullptr);
  if (mid == nullptr)
    return std::nullopt;
  return gst::take_string(mid);
}

void SampleTrack::settle_binding() {
  // Reads the mid from the stack once here, so that write() needs only the atomic flag.
  bound_.store(mid().has_value(), std::memory_order_release);
}

void SampleTrack::detach() {
  std::lock_guard lock(write_mutex_);
  detached_ = true;
}

bool SampleTrack::has_room(std::size_t bytes) const {
  if (!source_)
    return true;
  // The limit is 16777216 bytes: with 16777000 queued, a sample of 216 fits and one of 217 does
  // not.
  return gst_app_src_get_current_level_bytes(GST_APP_SRC(source_.get())) + bytes <=
         kSourceQueueBytes;
}

Status SampleTrack::write(SampleBytes data, std::chrono::nanoseconds duration) {
  if (!source_ || !data || data->empty())
    return {};
  // Samples skipped here leave next_pts_ alone, so the first one written after binding starts at
  // time 0.
  if (!bound_.load(std::memory_order_acquire))
    return {};
  // Samples for a peer that has gone would be sent on into the void, reported written.
  if (peer_->transport_ended())
    return fail(kPeerTransportEnded);
  const auto size = data->size();
  // The buffer wraps the payload without copying it. The holder keeps the bytes alive until
  // GStreamer frees the memory and calls release_sample.
  auto* holder = new SampleBytes(std::move(data));
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                                  const_cast<std::uint8_t*>((*holder)->data()),
                                                  size, 0, size, holder, release_sample);
  // A negative duration counts as zero, so presentation times never run backwards.
  const auto length = static_cast<GstClockTime>(duration.count() < 0 ? 0 : duration.count());
  GstFlowReturn flow;
  {
    // Held over both stamping and pushing, so buffers enter the queue in timestamp order and
    // detach() cannot fall between the check and the push. With durations of 20000000 ns, samples
    // are stamped 0, 20000000, 40000000.
    std::lock_guard lock(write_mutex_);
    if (detached_) {
      // Not pushed, so the buffer is still owned here; the unref also frees the holder.
      gst_buffer_unref(buffer);
      return fail(kPeerClosed);
    }
    GST_BUFFER_PTS(buffer) = next_pts_;
    GST_BUFFER_DTS(buffer) = next_pts_;
    GST_BUFFER_DURATION(buffer) = length;
    next_pts_ += length;
    // Takes ownership of the buffer whatever it returns, so a failed push needs no unref.
    flow = gst_app_src_push_buffer(GST_APP_SRC(source_.get()), buffer);
  }
  if (flow != GST_FLOW_OK)
    return fail(gst_flow_get_name(flow));
  return {};
}

} // namespace kavro::webrtc
