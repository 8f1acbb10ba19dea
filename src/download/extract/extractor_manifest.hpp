#pragma once

// The manifest of the packaged link extractor that the build writes into the program, against
// which its folder is checked before the first run.

#include <string_view>

namespace kavro::download {

// The manifest of the packaged extractor, as the build wrote it.
std::string_view built_in_extractor_manifest();
// The engine release that manifest names (its `version`); empty when it names none.
std::string_view packaged_engine_version();

} // namespace kavro::download
