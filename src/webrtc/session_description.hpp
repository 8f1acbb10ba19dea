#pragma once

// Offers and answers as they travel: the JSON form {"type": ..., "sdp": ...} of a session
// description.

#include "core/json/record.hpp"
#include "core/result.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace kavro::webrtc {

enum class SdpType { Offer, Pranswer, Answer, Rollback };

inline constexpr std::array<std::string_view, 4> kSdpTypeNames = {"offer", "pranswer", "answer",
                                                                  "rollback"};
constexpr std::span<const std::string_view> json_enum_names(SdpType) {
  return kSdpTypeNames;
}

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  static constexpr auto json_record = kavro::json::record(
      "struct RTCSessionDescription", kavro::json::field("type", &SessionDescription::type),
      kavro::json::field("sdp", &SessionDescription::sdp));
};

// The whole text must be one description; white space may follow it, nothing else. The error
// is the JSON reader's text.
Result<SessionDescription> read_session_description(std::string_view text);

// "type" first, then "sdp".
std::string write_session_description(const SessionDescription& description);

} // namespace kavro::webrtc
