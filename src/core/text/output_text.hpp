#pragma once

// How the program reads the text that phone tools print: lines split at line feeds (a carriage
// return before one removed, a last line without a break counted, nothing after a final break)
// and tokens separated by Unicode white space.

#include <string_view>
#include <vector>

namespace kavro::text {

std::vector<std::string_view> output_lines(std::string_view text);
std::vector<std::string_view> output_tokens(std::string_view text);

} // namespace kavro::text
