#include "webrtc/detail/sender_feedback.hpp"

#include "webrtc/detail/gst_ptr.hpp"

#include <cstring>

namespace kavro::webrtc {
namespace {

GstPadProbeReturn drop_transport_feedback(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
    return GST_PAD_PROBE_OK;
  const GstStructure* structure = gst_event_get_structure(event);
  if (structure == nullptr || !gst_structure_has_name(structure, kTransportFeedbackEvent))
    return GST_PAD_PROBE_OK;
  return GST_PAD_PROBE_DROP;
}

// The session pushes the feedback event upstream from its media input.
void on_session_pad_added(GstElement*, GstPad* pad, gpointer) {
  if (std::strcmp(GST_PAD_NAME(pad), "send_rtp_sink") == 0) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, drop_transport_feedback, nullptr,
                      nullptr);
  }
}

// rtpbin adds a session while it holds its own lock: this reads only the session element and
// never calls back into rtpbin.
void on_rtpbin_element_added(GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr ||
      std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpsession") != 0) {
    return;
  }
  GObject* session = nullptr;
  g_object_get(element, "internal-session", &session, nullptr);
  if (session != nullptr) {
    // No window turns the keeping off; a zero window would still keep each packet until the
    // session's next timeout.
    g_object_set(session, "rtcp-feedback-retention-window", GST_CLOCK_TIME_NONE, nullptr);
    g_object_unref(session);
  }
  // rtpbin asks the session for its pads after adding it.
  g_signal_connect(element, "pad-added", G_CALLBACK(on_session_pad_added), nullptr);
}

} // namespace

void trim_sender_feedback(GstElement* webrtcbin) {
  gst::ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
  if (!rtpbin)
    return;
  g_signal_connect(rtpbin.get(), "element-added", G_CALLBACK(on_rtpbin_element_added), nullptr);
}

} // namespace kavro::webrtc
