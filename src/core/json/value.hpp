#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace kavro::json {

// The in-memory JSON value everywhere in the system. Objects keep their members in the order in
// which they were put in; writers that need byte order of keys sort when they write.
using Value = nlohmann::ordered_json;

// The member of an object by name; null when it is missing or the value is no object.
inline const Value* find_member(const Value& value, std::string_view name) {
  if (!value.is_object())
    return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

} // namespace kavro::json
