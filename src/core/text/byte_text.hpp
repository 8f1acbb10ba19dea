#pragma once

// Bytes seen as text without a copy: files and messages travel as byte vectors, while the writers
// and parsers that take them read text.

#include <cstdint>
#include <span>
#include <string_view>

namespace kavro::text {

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace kavro::text
