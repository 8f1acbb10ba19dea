#pragma once

// Video fixtures for the simulated scrcpy server: the access units of an H.264 file.

#include <string>
#include <vector>

namespace kavro::phonesim {

// The access units of an H.264 Annex B file that starts each of them with an access unit
// delimiter (as FFmpeg's h264_metadata=aud=insert writes it); the delimiters are left out, as
// phone encoders send none. Empty when the file is unreadable or holds no such unit.
std::vector<std::string> read_video_units(const std::string& path);

} // namespace kavro::phonesim
