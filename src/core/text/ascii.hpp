#pragma once

#include <string>
#include <string_view>

namespace kavro {

// A copy with A-Z turned to a-z and every other byte unchanged: names that peers compare
// without ASCII case (header names, file extensions).
std::string ascii_lowered(std::string_view text);

} // namespace kavro
