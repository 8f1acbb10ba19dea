#pragma once

#include <string>
#include <string_view>

namespace kavro::shell {

// The licence class of an FFmpeg build from its "-L" text (white space already collapsed).
// A GPL marker wins over an LGPL one: a build that names both is a GPL build.
std::string_view classify_ffmpeg_license(std::string_view license_text);

// Every run of Unicode white space as one blank, none at either end.
std::string collapse_white_space(std::string_view text);

} // namespace kavro::shell
