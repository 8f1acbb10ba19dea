/*
 * Turns a transport error into text to show or log, by putting a fixed prefix chosen by its kind
 * before the carried text.
 */
#include "webrtc/transport_error.hpp"

namespace kavro::webrtc {

std::string TransportError::display() const {
  std::string_view prefix;
  switch (kind) {
  case Kind::InvalidOffer:
    prefix = "invalid WebRTC offer: ";
    break;
  case Kind::Negotiation:
    prefix = "WebRTC negotiation failed: ";
    break;
  case Kind::MediaWrite:
    prefix = "WebRTC media write failed: ";
    break;
  }
  std::string shown(prefix);
  shown += text;
  return shown;
}

} // namespace kavro::webrtc
