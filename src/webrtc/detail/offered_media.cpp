/*
 * Turns a parsed offer into plain values, picks a codec from them and describes that codec to
 * GStreamer as caps. read_offered_media makes one OfferedMedia per m-line: the formats create the
 * codec entries, then the attributes fill them in. choose_h264 and choose_opus scan those entries
 * in offer order and copy what the answer needs into a ChosenCodec. codec_preferences and
 * payloader_caps build their caps from that on one shared structure. Malformed entries are
 * skipped, so one bad line does not discard the rest of the offer.
 */
#include "webrtc/detail/offered_media.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavro::webrtc {
namespace {

// The H.264 registrations that decide which offered payload types an answer can accept: packet-
// ization mode and profile-level-id of each.
struct H264Registration {
  std::string_view packetization_mode;
  std::string_view profile_level_id;
};
// h264_registered compares the mode and the first four profile digits, so these entries come down
// to 4200 and 42e0 in modes 0 and 1, and 6400 in mode 1 only. A new level of a listed profile
// changes nothing; a new profile or mode does.
constexpr std::array<H264Registration, 10> kH264Registrations = {{
    {"1", "42001f"},
    {"0", "42001f"},
    {"1", "42e01f"},
    {"0", "42e01f"},
    {"1", "42001f"},
    {"1", "640032"},
    {"1", "640028"},
    {"1", "640029"},
    {"1", "64002a"},
    {"1", "640033"},
}};

// Feedback the host's RTP stack answers to: NACK with and without PLI, FIR, REMB and
// transport-wide congestion control.
constexpr std::array<std::string_view, 5> kVideoFeedback = {"goog-remb", "ccm fir", "nack",
                                                            "nack pli", "transport-cc"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A number too large for an int is refused (from_chars reports it out of range), never wrapped.
std::optional<int> to_int(std::string_view text) {
  // The whole text has to be a decimal number: "96" gives 96, while "96x", "+96" and an empty text
  // give nothing.
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// RTP carries the payload type in seven bits, and a header extension id outside 1-255 has no
// encoding: an offer entry with either cannot be answered, so it is skipped as an unusable codec
// or extension is, instead of reaching the payloader's caps and failing the stream later.
bool valid_payload_type(int payload_type) {
  return payload_type >= 0 && payload_type <= 127;
}
bool valid_extension_id(int id) {
  return id >= 1 && id <= 255;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b for as long as a lasts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// Splits "<payload type> <rest>" of an rtpmap, fmtp or rtcp-fb value.
std::optional<std::pair<int, std::string_view>> split_payload(std::string_view value) {
  // "96 H264/90000" gives 96 and "H264/90000". A value without a blank, or whose first word is not
  // a number, gives nothing.
  auto blank = value.find(' ');
  if (blank == std::string_view::npos)
    return std::nullopt;
  auto payload = to_int(value.substr(0, blank));
  if (!payload)
    return std::nullopt;
  return std::pair{*payload, trim(value.substr(blank + 1))};
}

// The pointer goes into media.codecs and dies when that vector grows, so the formats must all be
// added before this is used. With a payload type listed twice, the first entry is found.
OfferedCodec* find_codec(OfferedMedia& media, int payload_type) {
  for (auto& codec : media.codecs) {
    if (codec.payload_type == payload_type)
      return &codec;
  }
  return nullptr;
}

void read_rtpmap(OfferedCodec& codec, std::string_view mapping) {
  // "opus/48000/2" gives encoding opus, clock rate 48000 and 2 channels; "H264/90000" leaves the
  // channels at 0. A number that cannot be read becomes 0, which neither choose function accepts
  // as a clock rate.
  auto slash = mapping.find('/');
  codec.encoding = std::string(mapping.substr(0, slash));
  if (slash == std::string_view::npos)
    return;
  auto rest = mapping.substr(slash + 1);
  auto second = rest.find('/');
  codec.clock_rate = to_int(rest.substr(0, second)).value_or(0);
  if (second != std::string_view::npos)
    codec.channels = to_int(rest.substr(second + 1)).value_or(0);
}

void read_fmtp(OfferedCodec& codec, std::string_view parameters) {
  while (!parameters.empty()) {
    // Without a further semicolon, end is npos: the item is the whole remainder and the loop ends
    // after it. Empty items, as in "a=1;;b=2" or after a trailing semicolon, are passed over.
    auto end = parameters.find(';');
    auto item = trim(parameters.substr(0, end));
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    if (item.empty())
      continue;
    // Only the first equals sign separates, so a value that contains more of them, such as padded
    // base64 in sprop-parameter-sets, stays whole.
    auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      codec.format_parameters.emplace_back(std::string(item), std::string());
    } else {
      codec.format_parameters.emplace_back(std::string(trim(item.substr(0, equals))),
                                           std::string(trim(item.substr(equals + 1))));
    }
  }
}

// The first parameter of that name wins. The view points into the codec's own strings and must not
// outlive it.
std::optional<std::string_view> parameter(const OfferedCodec& codec, std::string_view name) {
  for (const auto& [key, value] : codec.format_parameters) {
    if (equal_ignoring_case(key, name))
      return value;
  }
  return std::nullopt;
}

MediaKind kind_of(std::string_view media) {
  if (media == "video")
    return MediaKind::Video;
  if (media == "audio")
    return MediaKind::Audio;
  if (media == "application")
    return MediaKind::Application;
  return MediaKind::Other;
}

// Same packetization mode (absent means 0) and same profile (profile_idc and the constraint
// flags, the first four hex digits); levels may differ, as level-asymmetry-allowed permits.
bool h264_registered(const OfferedCodec& codec) {
  auto mode = parameter(codec, "packetization-mode").value_or("0");
  auto profile = parameter(codec, "profile-level-id");
  // Six digits are required, so both sides of the comparison below have four. For example,
  // "42e034" in mode 1 matches the entry "42e01f" through "42e0", while "4d001f" matches none.
  if (!profile || profile->size() != 6)
    return false;
  return std::any_of(kH264Registrations.begin(), kH264Registrations.end(),
                     [&](const H264Registration& registration) {
                       return registration.packetization_mode == mode &&
                              equal_ignoring_case(registration.profile_level_id.substr(0, 4),
                                                  profile->substr(0, 4));
                     });
}

// Copies the offer's feedback entries that the host supports, matching the whole text. Without
// supports_feedback, as for Opus, only transport-cc is kept.
ChosenCodec chosen(const OfferedMedia& media, const OfferedCodec& codec, bool supports_feedback) {
  ChosenCodec result;
  result.kind = media.kind;
  result.payload_type = codec.payload_type;
  result.clock_rate = codec.clock_rate;
  for (const auto& feedback : codec.feedback) {
    bool supported = feedback == "transport-cc" ||
                     (supports_feedback && std::find(kVideoFeedback.begin(), kVideoFeedback.end(),
                                                     feedback) != kVideoFeedback.end());
    if (supported)
      result.feedback.push_back(feedback);
  }
  result.transport_wide_cc_id = media.transport_wide_cc_id;
  return result;
}

} // namespace

std::vector<OfferedMedia> read_offered_media(const GstSDPMessage& sdp) {
  std::vector<OfferedMedia> result;
  for (guint index = 0; index < gst_sdp_message_medias_len(&sdp); ++index) {
    const GstSDPMedia* section = gst_sdp_message_get_media(&sdp, index);
    OfferedMedia media;
    const char* name = gst_sdp_media_get_media(section);
    media.kind = kind_of(name != nullptr ? name : "");
    for (guint format = 0; format < gst_sdp_media_formats_len(section); ++format) {
      // A format that is not a number, such as webrtc-datachannel in an application section, adds
      // no codec.
      auto payload = to_int(gst_sdp_media_get_format(section, format));
      if (payload && valid_payload_type(*payload)) {
        OfferedCodec codec;
        codec.payload_type = *payload;
        media.codecs.push_back(std::move(codec));
      }
    }
    for (guint at = 0; at < gst_sdp_media_attributes_len(section); ++at) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(section, at);
      if (attribute->key == nullptr || attribute->value == nullptr)
        continue;
      std::string_view key = attribute->key;
      std::string_view value = trim(attribute->value);
      // The URI is compared as a prefix, so extension attributes may follow it.
      if (key == "extmap") {
        auto blank = value.find(' ');
        if (blank != std::string_view::npos &&
            trim(value.substr(blank + 1)).substr(0, std::string_view(kTransportWideCcUri).size()) ==
                kTransportWideCcUri) {
          // The id ends at the blank or at a direction suffix, whichever comes first. In
          // "3/sendonly http:..." the slash at 1 precedes the blank at 10; in "3 http:..." the
          // blank at 1 precedes the URI's own slashes. Both give 3.
          auto id = to_int(value.substr(0, std::min(blank, value.find('/'))));
          if (id && valid_extension_id(*id))
            media.transport_wide_cc_id = id;
        }
        continue;
      }
      if (key != "rtpmap" && key != "fmtp" && key != "rtcp-fb")
        continue;
      auto split = split_payload(value);
      if (!split)
        continue;
      OfferedCodec* codec = find_codec(media, split->first);
      // The attribute names a payload type that the m-line does not list or that was refused
      // above.
      if (codec == nullptr)
        continue;
      if (key == "rtpmap") {
        read_rtpmap(*codec, split->second);
      } else if (key == "fmtp") {
        read_fmtp(*codec, split->second);
      } else {
        codec->feedback.emplace_back(split->second);
      }
    }
    // A section is added even when it has no usable codec, so an index in the result is also the
    // index of the m-line.
    result.push_back(std::move(media));
  }
  return result;
}

// Offer order decides, not the order of the registrations. An entry without an rtpmap still has an
// empty encoding and clock rate 0, so it cannot match.
std::optional<ChosenCodec> choose_h264(const OfferedMedia& media) {
  for (const auto& codec : media.codecs) {
    if (equal_ignoring_case(codec.encoding, "H264") && codec.clock_rate == 90000 &&
        h264_registered(codec)) {
      return chosen(media, codec, true);
    }
  }
  return std::nullopt;
}

std::optional<ChosenCodec> choose_opus(const OfferedMedia& media) {
  for (const auto& codec : media.codecs) {
    if (equal_ignoring_case(codec.encoding, "opus") && codec.clock_rate == 48000 &&
        codec.channels == 2) {
      return chosen(media, codec, false);
    }
  }
  return std::nullopt;
}

namespace {

// The caller owns the structure until it appends it to caps. A kind other than Video is described
// as Opus audio.
GstStructure* rtp_structure(const ChosenCodec& codec, std::uint32_t ssrc) {
  bool video = codec.kind == MediaKind::Video;
  GstStructure* structure = gst_structure_new(
      "application/x-rtp", "media", G_TYPE_STRING, video ? "video" : "audio", "encoding-name",
      G_TYPE_STRING, video ? "H264" : "OPUS", "payload", G_TYPE_INT, codec.payload_type,
      "clock-rate", G_TYPE_INT, codec.clock_rate, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (!video)
    gst_structure_set(structure, "encoding-params", G_TYPE_STRING, "2", nullptr);
  // Id 3 becomes the field "extmap-3", the name under which GStreamer's RTP caps carry a header
  // extension.
  if (codec.transport_wide_cc_id) {
    std::string field = "extmap-" + std::to_string(*codec.transport_wide_cc_id);
    gst_structure_set(structure, field.c_str(), G_TYPE_STRING, kTransportWideCcUri, nullptr);
  }
  return structure;
}

} // namespace

gst::CapsPtr codec_preferences(const ChosenCodec& codec, std::uint32_t ssrc) {
  GstStructure* structure = rtp_structure(codec, ssrc);
  for (const auto& feedback : codec.feedback) {
    // Caps field names carry no blanks here: "nack pli" becomes "rtcp-fb-nack-pli".
    std::string field = "rtcp-fb-" + feedback;
    std::replace(field.begin(), field.end(), ' ', '-');
    gst_structure_set(structure, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  GstCaps* caps = gst_caps_new_empty();
  // The caps take ownership of the structure, so it must not be freed or used afterwards.
  gst_caps_append_structure(caps, structure);
  return gst::CapsPtr(caps);
}

// Unlike codec_preferences, this leaves the feedback fields out: they are negotiated between the
// peers and are nothing the payloader has to produce.
gst::CapsPtr payloader_caps(const ChosenCodec& codec, std::uint32_t ssrc) {
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, rtp_structure(codec, ssrc));
  return gst::CapsPtr(caps);
}

} // namespace kavro::webrtc
