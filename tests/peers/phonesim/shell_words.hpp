#pragma once

// Splits a phone shell command line into words as a POSIX shell does for a simple command:
// blanks separate words, '...' is literal, "..." keeps blanks and lets a backslash escape
// $ ` " \ and a newline, a backslash outside quotes escapes the next character, and leading
// NAME=value words are assignments. Anything the simulator does not emulate (operators,
// redirections, expansions) is refused rather than misread.

#include "core/result.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::phonesim {

struct ShellWords {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
};

Result<ShellWords> split_shell_words(std::string_view line);

// The words with `separator` between them.
[[nodiscard]] std::string join_words(std::span<const std::string> words,
                                     std::string_view separator = " ");

} // namespace kavro::phonesim
