/*
 * Converts session descriptions from and to JSON, both directions following the field list in
 * SessionDescription::json_record.
 */
#include "webrtc/session_description.hpp"

namespace kavro::webrtc {

Result<SessionDescription> read_session_description(std::string_view text) {
  return kavro::json::read_record<SessionDescription>(text);
}

std::string write_session_description(const SessionDescription& description) {
  return kavro::json::write_record(description);
}

} // namespace kavro::webrtc
