// A viewer's offer: the session description as it travels ({"type": ..., "sdp": ...}), or the SDP
// text alone, parsed as the negotiation does and read for the media and codecs it proposes.

#include "core/text/utf8.hpp"
#include "invariant.hpp"
#include "webrtc/detail/gst_ptr.hpp"
#include "webrtc/detail/offered_media.hpp"
#include "webrtc/session_description.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace kavro::webrtc;

// A chosen codec is one the section offered, at the clock rate asked for.
void check_chosen(const OfferedMedia& media, const std::optional<ChosenCodec>& chosen,
                  int clock_rate) {
  if (!chosen)
    return;
  KAVRO_FUZZ_CHECK(chosen->clock_rate == clock_rate);
  bool offered = false;
  for (const auto& codec : media.codecs)
    offered = offered || codec.payload_type == chosen->payload_type;
  KAVRO_FUZZ_CHECK(offered);
}

void read_offer(const std::string& sdp) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK) {
    if (raw != nullptr)
      gst_sdp_message_free(raw);
    return;
  }
  gst::SdpMessagePtr message(raw);
  const auto media = read_offered_media(*message);
  KAVRO_FUZZ_CHECK(media.size() == gst_sdp_message_medias_len(message.get()));
  for (const auto& section : media) {
    check_chosen(section, choose_h264(section), 90000);
    check_chosen(section, choose_opus(section), 48000);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto description = read_session_description(input);
  if (description) {
    // What the host writes reads back as the same description.
    auto again = read_session_description(write_session_description(*description));
    KAVRO_FUZZ_CHECK(again && again->type == description->type && again->sdp == description->sdp);
    read_offer(description->sdp);
  } else if (kavro::text::is_valid_utf8(input)) {
    // The SDP text itself; only valid UTF-8 travels in a JSON string.
    read_offer(std::string(input));
  }
  return 0;
}
