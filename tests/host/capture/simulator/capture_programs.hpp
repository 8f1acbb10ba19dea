#pragma once

// The test peers as programs of their own: phones of the simulator program registered with the
// fixture's adb server, streaming a fixture the packaged FFmpeg makes.

#include "core/process/spawn.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kavro::host::testing {

// 20 fps, 2 Mbit/s, 404x900, an IDR every `idr_every` frames, each unit after an access unit
// delimiter so that the simulator program can cut it into units.
std::filesystem::path make_live_fixture(const std::filesystem::path& folder, int frames,
                                        int idr_every);

// One line of a program's output, without its newline; empty when the output ended first.
std::string read_output_line(process::UniqueFd& out);

struct PhoneProgram {
  process::Child process;
  std::vector<std::string> serials;
};

// `phones` phones streaming `fixture` at 20 fps, each listed by the adb server in state "device"
// and known to this process's transports; no serials when that failed.
PhoneProgram start_phone_program(std::size_t phones, const std::filesystem::path& fixture);

} // namespace kavro::host::testing
