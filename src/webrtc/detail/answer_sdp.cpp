/*
 * Turns a local session description into the text of an answer. The work is done on a copy:
 * sections are matched to tracks by their "mid" value, matched ones get the track's identifiers,
 * and the data-channel size is added last if one is given. The caller's description stays as it
 * was.
 */
#include "webrtc/detail/answer_sdp.hpp"

#include "webrtc/detail/gst_ptr.hpp"

#include <string_view>

namespace kavro::webrtc {
namespace {

const AnsweredTrack* track_of(const GstSDPMedia& media, const std::vector<AnsweredTrack>& tracks) {
  // A section without a "mid", or with one that no track carries, yields null and keeps the names
  // it came with. The result points into `tracks`, so it lives no longer than that vector.
  const char* mid = gst_sdp_media_get_attribute_val(&media, "mid");
  if (mid == nullptr)
    return nullptr;
  for (const auto& track : tracks) {
    if (track.mid == mid)
      return &track;
  }
  return nullptr;
}

void name_track(GstSDPMedia& media, const AnsweredTrack& track) {
  const std::string msid = track.stream_id + " " + track.track_id;
  for (guint index = 0; index < gst_sdp_media_attributes_len(&media); ++index) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(&media, index);
    if (attribute->key == nullptr || attribute->value == nullptr ||
        std::string_view(attribute->key) != "ssrc") {
      continue;
    }
    std::string_view value = attribute->value;
    auto marker = value.find(" msid:");
    if (marker == std::string_view::npos)
      continue;
    GstSDPAttribute renamed;
    // Only the text before the marker survives: "1234 msid:old x" becomes "1234 msid:stream
    // track", while "1234 cname:y" has no marker and was skipped. `value` points into the
    // attribute being replaced, so the new text must be built first.
    std::string text = std::string(value.substr(0, marker)) + " msid:" + msid;
    gst_sdp_attribute_set(&renamed, "ssrc", text.c_str());
    // The media takes over the strings of `renamed`, so they are not cleared here. Replacing in
    // place keeps `index` and the length valid.
    gst_sdp_media_replace_attribute(&media, index, &renamed);
  }
  if (gst_sdp_media_get_attribute_val(&media, "msid") == nullptr) {
    gst_sdp_media_add_attribute(&media, "msid", msid.c_str());
  }
}

} // namespace

void declare_max_message_size(GstSDPMessage& sdp, unsigned size) {
  for (guint index = 0; index < gst_sdp_message_medias_len(&sdp); ++index) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&sdp, index));
    const char* kind = gst_sdp_media_get_media(media);
    if (kind != nullptr && std::string_view(kind) == "application" &&
        gst_sdp_media_get_attribute_val(media, "max-message-size") == nullptr) {
      gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(size).c_str());
    }
  }
}

std::string answer_sdp_text(const GstSDPMessage& local, const std::vector<AnsweredTrack>& tracks,
                            std::optional<unsigned> max_message_size) {
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_copy(&local, &raw);
  gst::SdpMessagePtr answer(raw);
  for (guint index = 0; index < gst_sdp_message_medias_len(answer.get()); ++index) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer.get(), index));
    if (const AnsweredTrack* track = track_of(*media, tracks))
      name_track(*media, *track);
  }
  if (max_message_size)
    declare_max_message_size(*answer, *max_message_size);
  return gst::take_string(gst_sdp_message_as_text(answer.get()));
}

} // namespace kavro::webrtc
