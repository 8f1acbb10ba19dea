#pragma once

// The test peers as programs of their own: phones of the simulator program registered with the
// fixture's adb server, streaming a fixture the packaged FFmpeg makes. For tests and benchmarks
// alike, so failures are answered, never asserted.

#include "core/process/spawn.hpp"
#include "tests/support/program_lines.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kavro::host::testing {

// 20 fps, 2 Mbit/s, 404x900, an IDR every `idr_every` frames, each unit after an access unit
// delimiter so that the simulator program can cut it into units. Empty when FFmpeg failed.
std::filesystem::path make_live_fixture(const std::filesystem::path& folder, int frames,
                                        int idr_every);

using kavro::testing::read_output_line;
using kavro::testing::write_input_line;

struct PhoneProgram {
  process::Child process;
  std::vector<std::string> serials;
  std::string error; // empty when every phone is listed
};

// `phones` phones streaming `fixture` at 20 fps (no live video without one), each listed by the
// adb server in state "device" and known to this process's transports; no serials when that
// failed. `more_args` go to the program after the others.
PhoneProgram start_phone_program(std::size_t phones, const std::filesystem::path& fixture,
                                 std::vector<std::string> more_args = {});

} // namespace kavro::host::testing
