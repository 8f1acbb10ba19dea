#pragma once

// The defaults a project and a scene take for keys they lack.

#include <string>

namespace kavro::ai {

inline std::string default_aspect_ratio() {
  return "9:16";
}

inline std::string default_language() {
  return "中文";
}

inline std::string default_visual_type() {
  return "image";
}

} // namespace kavro::ai
