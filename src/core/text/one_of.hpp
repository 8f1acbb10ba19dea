#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace kavro::text {

// Whether the name is one of a fixed list of names (compared exactly).
template <std::size_t N>
constexpr bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

} // namespace kavro::text
