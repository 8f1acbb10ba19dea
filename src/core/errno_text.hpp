#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace kavro {

// The system's text for an errno value ("No such file or directory"); by default the current one.
inline std::string errno_text(int error = errno) {
  return std::error_code(error, std::system_category()).message();
}

} // namespace kavro
