#pragma once

// Lines to and from a child program's pipes: read a byte at a time, so that nothing after the
// line is taken from the pipe, and written whole.

#include "core/fs/unique_fd.hpp"

#include <string>
#include <unistd.h>

namespace kavro::testing {

// The line without its newline; empty when the output ended first.
inline std::string read_output_line(fs::UniqueFd& out) {
  std::string line;
  char c = 0;
  while (::read(out.get(), &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

// `line` and a newline; false when the program no longer reads.
inline bool write_input_line(fs::UniqueFd& in, std::string line) {
  line += '\n';
  for (std::size_t at = 0; at < line.size();) {
    const auto n = ::write(in.get(), line.data() + at, line.size() - at);
    if (n <= 0)
      return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace kavro::testing
