#pragma once

// How the publish center asks the local device map about a device id. The map belongs to the
// device toolbox; the center only takes one exact-key look-up at a time and copies the answer.

#include "core/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::publish {

// The adb serial stored for the device id, nothing when the map has no such key, or an error
// when the map's lock is poisoned (each caller answers that in its own words).
using DeviceLookup = std::function<Result<std::optional<std::string>>(std::string_view device_id)>;

} // namespace kavro::publish
