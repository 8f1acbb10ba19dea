/*
 * Compares paths as lists of components without touching the disk; canonical_path alone asks the
 * file system.
 */
#include "shell/path_components.hpp"

#include "core/text/utf8.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace kavro::shell {
namespace {

// Iterating "/a/./b/" gives "/", "a", ".", "b" and an empty last part. Only "/", "a" and "b" are
// kept, so an absolute path never equals a relative one.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part == ".")
      continue;
    parts.push_back(part);
  }
  return parts;
}

} // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto whole = components(path);
  const auto prefix = components(base);
  // The size test comes first because std::equal would read past the end of a shorter path.
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error)
    return std::nullopt;
  return resolved;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::string path_text(const std::filesystem::path& path) {
  return text::decode_utf8_lossy(path.native());
}

} // namespace kavro::shell
