#pragma once

#include "core/json/text_reader.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kavro::json {

// Byte content travels as a JSON array of integers 0 to 255 (a file of up to 1 GiB in a command's
// arguments). These readers put the bytes straight into the vector, which is sized from the text
// before it is filled, so memory stays at one byte per element; no JSON value is built.

// Reads the array at the reader's position. Messages are those of a list of u8 read from text:
// "invalid value: integer `256`, expected u8", "invalid type: ..., expected a sequence", with
// positions.
ReadStatus read_byte_array(TextReader& reader, std::vector<std::uint8_t>& out);

// The bytes under `key` in the JSON object `object_text`, or none when the key is absent (or the
// document is no object). The whole document is checked as a parsed value would be (syntax,
// nesting, strings, number ranges; those failures carry positions); a key given twice takes its
// later value. The array's own failures carry no position, as for an argument read from the
// parsed arguments object.
Result<std::optional<std::vector<std::uint8_t>>>
read_byte_array_member(std::string_view object_text, std::string_view key);

} // namespace kavro::json
