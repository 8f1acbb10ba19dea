/*
 * The checks a text passes before it becomes a path, both built on can_name_a_file. An empty text
 * passes that test and gives an empty path; only is_single_file_name refuses one.
 */
#include "core/fs/path_from_text.hpp"

namespace kavro::fs {

bool can_name_a_file(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> path_from_text(std::string_view text) {
  if (!can_name_a_file(text))
    return std::nullopt;
  return std::filesystem::path(text);
}

bool is_single_file_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         can_name_a_file(text);
}

} // namespace kavro::fs
