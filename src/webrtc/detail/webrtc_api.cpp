/*
 * Brings GStreamer up and tests that a peer connection can be built. compose() initialises the
 * library, loads the program's sctp plugin if one is found, then looks up the codec factories and
 * after them the interceptor ones. The first failure ends it and names the group it belongs to.
 */
#include "webrtc/detail/webrtc_api.hpp"

#include "webrtc/detail/gst_ptr.hpp"
#include "webrtc/detail/sctp_plugin.hpp"

#include <array>
#include <gst/gst.h>
#include <string_view>
#include <system_error>

namespace kavro::webrtc {
namespace {

constexpr std::string_view kMissingElement = "GStreamer element is missing: ";

constexpr std::array<const char*, 4> kCodecElements = {"appsrc", "capsfilter", "rtph264pay",
                                                       "rtpopuspay"};
constexpr std::array<const char*, 12> kInterceptorElements = {
    "webrtcbin", "rtpbin",      "rtprtxsend",  "rtprtxreceive", "rtphdrexttwcc", "nicesrc",
    "nicesink",  "dtlssrtpenc", "dtlssrtpdec", "sctpenc",       "sctpdec",       "rtpfunnel"};

// A link that cannot be read gives an empty path instead of an exception.
std::filesystem::path running_executable() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

template <std::size_t N>
std::expected<void, std::string> check_factories(const std::array<const char*, N>& names) {
  for (const char* name : names) {
    // The lookup hands over a reference, which the ObjectPtr holds for one turn of the loop. The
    // first missing name ends the check.
    gst::ObjectPtr<GstElementFactory> factory(gst_element_factory_find(name));
    if (!factory)
      return std::unexpected(std::string(kMissingElement) + name);
  }
  return {};
}

std::expected<WebRtcApi, WebRtcApiError> compose() {
  GError* raw_error = nullptr;
  if (gst_init_check(nullptr, nullptr, &raw_error) == FALSE) {
    gst::ErrorPtr error(raw_error);
    return std::unexpected(WebRtcApiError{WebRtcApiError::Step::Codecs,
                                          gst::error_text(error.get(), "gst_init failed")});
  }
  // Before any data channel exists, so that every sctpdec and sctpenc is the program's own.
  if (auto plugin = find_sctp_plugin(running_executable())) {
    // Only a plugin that was found and fails to load is an error; when none is found, the checks
    // go on.
    if (auto loaded = load_sctp_plugin(*plugin); !loaded)
      return std::unexpected(WebRtcApiError{WebRtcApiError::Step::Interceptors, loaded.error()});
  }
  if (auto codecs = check_factories(kCodecElements); !codecs) {
    return std::unexpected(WebRtcApiError{WebRtcApiError::Step::Codecs, codecs.error()});
  }
  if (auto interceptors = check_factories(kInterceptorElements); !interceptors) {
    return std::unexpected(
        WebRtcApiError{WebRtcApiError::Step::Interceptors, interceptors.error()});
  }
  return WebRtcApi{};
}

} // namespace

std::expected<WebRtcApi, WebRtcApiError> build_webrtc_api() {
  // Callers that arrive during the first compose() wait for it. A failure is kept too, so another
  // attempt needs a new process.
  static const std::expected<WebRtcApi, WebRtcApiError> composed = compose();
  return composed;
}

} // namespace kavro::webrtc
