#pragma once

#include <string_view>

namespace kavro::json {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequences.
bool is_valid_utf8(std::string_view text);

} // namespace kavro::json
