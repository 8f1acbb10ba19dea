#pragma once

// Reading the AI service's own files whole, with the system's reason when that fails (the stores
// report it as it stands).

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace kavro::ai {

// The whole file, or the system's text ("No such file or directory", "Is a directory", ...).
Result<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace kavro::ai
