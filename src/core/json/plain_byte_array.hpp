#pragma once

// The byte arrays of byte_array.hpp as the front end writes them, read at memory speed.

#include "core/json/text_reader.hpp"

#include <cstdint>
#include <vector>

namespace kavro::json {

// The array at the reader's position when it is written the way the front end writes one: '['
// right before the bytes' digits (one to three, no leading zero), single commas and no blanks
// between them, ']' right after; the reader is moved past it and `out` holds the bytes. A large
// array is read by several threads at once. False, with nothing consumed and `out` unchanged,
// for any other form (blanks, other numbers, an empty array, text after the last byte that is no
// ']'), which the general readers then read or refuse.
bool read_plain_byte_array(TextReader& reader, std::vector<std::uint8_t>& out);

} // namespace kavro::json
