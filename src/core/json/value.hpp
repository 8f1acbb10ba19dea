#pragma once

#include <nlohmann/json.hpp>

namespace kavro::json {

// The in-memory JSON value everywhere in the system. Objects keep their members in the order in
// which they were put in; writers that need byte order of keys sort when they write.
using Value = nlohmann::ordered_json;

} // namespace kavro::json
