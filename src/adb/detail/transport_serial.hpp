#pragma once

// The one rule for an adb serial that the device bridge accepts anywhere: it names a phone on the
// adb command line and in the registries, so it must be non-empty, bounded, and hold no white
// space that could split or disguise it.

#include <cstddef>
#include <string_view>

namespace kavro::adb {

inline constexpr std::size_t kMaxSerialBytes = 256;

// 1 to 256 bytes of UTF-8 without any Unicode white space character.
[[nodiscard]] bool is_valid_transport_serial(std::string_view serial);

} // namespace kavro::adb
