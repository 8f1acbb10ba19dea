#pragma once

// Owning pointers for the GLib and GStreamer objects this module holds, so that every reference
// taken is given back on every path.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <string>

namespace kavro::webrtc::gst {

struct ObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr)
      g_object_unref(object);
  }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const noexcept {
    if (caps != nullptr)
      gst_caps_unref(caps);
  }
};
struct StructureFree {
  void operator()(GstStructure* structure) const noexcept {
    if (structure != nullptr)
      gst_structure_free(structure);
  }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* message) const noexcept {
    if (message != nullptr)
      gst_sdp_message_free(message);
  }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const noexcept {
    if (description != nullptr)
      gst_webrtc_session_description_free(description);
  }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const noexcept {
    if (error != nullptr)
      g_error_free(error);
  }
};

template <class T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// A new reference to `object`, owned by the result.
template <class T> ObjectPtr<T> ref(T* object) {
  if (object != nullptr)
    g_object_ref(object);
  return ObjectPtr<T>(object);
}

inline std::string take_string(gchar* text) {
  CharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// The error message of a GError, or `fallback` when there is none.
inline std::string error_text(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                       : std::string(fallback);
}

} // namespace kavro::webrtc::gst
