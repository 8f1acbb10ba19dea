#pragma once

// Finding a value inside a JSON value by a path, whatever shape the value turns out to have: a
// step that does not fit the value it meets finds nothing and never throws. Replies of peers are
// read this way, so that a reply of the wrong shape is a missing field and not a fault.

#include "core/json/value.hpp"

#include <string>
#include <string_view>

namespace kavro::json {

// One step: the member `name` of an object, or the element of an array at the decimal index
// `name` (digits only; leading zeros allowed). Null for a null `value`, any other kind of value,
// a missing member and an index past the end.
const Value* find_step(const Value* value, std::string_view name);

// A JSON Pointer: "" is `value` itself; otherwise every "/" begins a token, with "~1" read as "/"
// and "~0" as "~", and each token is one step, an array index without leading zeros. Null when
// any step finds nothing, and for a text that does not begin with "/".
const Value* find_pointer(const Value& value, std::string_view pointer);

// The string the pointer finds; null when it finds nothing or a value of another kind.
const std::string* find_string(const Value& value, std::string_view pointer);

} // namespace kavro::json
