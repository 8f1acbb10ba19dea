#pragma once

// The toolbox reads phone tool output with the program's one line and token splitter.

#include "core/text/output_text.hpp"

namespace kavro::toolbox {

using text::output_lines;
using text::output_tokens;

} // namespace kavro::toolbox
