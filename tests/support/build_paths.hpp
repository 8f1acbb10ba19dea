#pragma once

// Where this build's checkout, build folder and program lie. Generated into one source file (see
// tests/CMakeLists.txt), not passed as -D definitions, so that test code compiles the same in
// any checkout folder and a compiler cache can share it between clones.

#include <filesystem>

namespace kavro::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// The built program, and the packaged tools assembled beside it.
std::filesystem::path program_path();
std::filesystem::path vendor_dir();

} // namespace kavro::testing
