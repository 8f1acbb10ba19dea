#pragma once

// What this build of the AI studio can do, asked once by the front end: the protocol families of
// each generation path, which is fixed, and whether the packaged FFmpeg is there and verified,
// which is inspected again on every call (nothing is cached). The connections are not consulted.

#include "ai/studio/service_environment.hpp"

#include <string>

namespace kavro::ai {

// The report as compact JSON, its keys in ascending byte order. Never fails; blocks while FFmpeg
// is inspected.
std::string describe_ai_capabilities(const AiServiceEnvironment& environment);

} // namespace kavro::ai
