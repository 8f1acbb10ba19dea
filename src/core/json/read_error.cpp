/*
 * Writes a read error as one line of text, with line and column added only when it has a position.
 */
#include "core/json/read_error.hpp"

#include "core/json/number.hpp"

namespace kavro::json {

std::string ReadError::text() const {
  if (!position)
    return message;
  std::string out = message;
  out += " at line ";
  append_integer(out, static_cast<std::uint64_t>(position->line));
  out += " column ";
  append_integer(out, static_cast<std::uint64_t>(position->column));
  return out;
}

} // namespace kavro::json
