#pragma once

#include "core/json/text_reader.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string_view>

namespace kavro::json {

// Reads one JSON document: white space may surround one value, nothing else may follow it.
// Numbers keep their kind (an integer without fraction or exponent as an unsigned or signed 64-bit
// integer, everything else, -0 included, as a float); nesting is limited to 127 levels; strings
// must be valid UTF-8 with well-formed escapes. A repeated key keeps the later value. The error
// text is the reader's message followed by " at line L column C".
Result<Value> parse(std::string_view text);

// The same, with a choice of what a repeated key keeps: DuplicateKeys::keep_all holds every
// member, for readers that read records from the held value and must refuse repeated fields.
Result<Value> parse(std::string_view text, DuplicateKeys duplicates);

} // namespace kavro::json
