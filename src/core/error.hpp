#pragma once

#include <string>
#include <utility>

namespace kavro {

// The failure every layer hands upwards: the text is what the user or the peer reads, exactly as
// the producing code fixes it.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // The failed step's name, a colon and a blank in front of the cause ("parse_remote_offer: ...").
  [[nodiscard]] Error in_step(std::string_view step) const {
    return Error(std::string(step) + ": " + message);
  }

  friend bool operator==(const Error&, const Error&) = default;
};

} // namespace kavro
