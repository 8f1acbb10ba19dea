#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::webrtc {

// The error of every transport operation. Callers show display() or log it; nothing inspects
// the carried text.
struct TransportError {
  enum class Kind { InvalidOffer, Negotiation, MediaWrite };

  Kind kind = Kind::Negotiation;
  std::string text;

  static TransportError invalid_offer(std::string text) {
    return {Kind::InvalidOffer, std::move(text)};
  }
  static TransportError negotiation(std::string text) {
    return {Kind::Negotiation, std::move(text)};
  }
  static TransportError media_write(std::string text) {
    return {Kind::MediaWrite, std::move(text)};
  }

  // "invalid WebRTC offer: ...", "WebRTC negotiation failed: ..." or
  // "WebRTC media write failed: ..." followed by the carried text.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

template <class T> using TransportResult = std::expected<T, TransportError>;
using TransportStatus = TransportResult<void>;

inline std::unexpected<TransportError> transport_failure(TransportError error) {
  return std::unexpected<TransportError>(std::move(error));
}

} // namespace kavro::webrtc
