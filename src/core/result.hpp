#pragma once

#include "core/error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

template <class T> using Result = std::expected<T, Error>;

// Status of an operation that yields nothing on success.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
// A fixed text (a named constant) as the failure.
inline std::unexpected<Error> fail(std::string_view text) {
  return fail(std::string(text));
}
inline std::unexpected<Error> fail(const char* text) {
  return fail(std::string(text));
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

} // namespace kavro
