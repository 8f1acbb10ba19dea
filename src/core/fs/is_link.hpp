#pragma once

#include <filesystem>
#include <sys/stat.h>

namespace kavro::fs {

// Whether the path itself is a symbolic link (not followed); false when it cannot be examined.
inline bool is_link(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

} // namespace kavro::fs
