#pragma once

// Who holds a file open in this process, as the kernel lists its descriptors: for the tests that
// check that a writer has let go of its file, or that a run still holds it.

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace kavro::testing {

// The number of this process's descriptors open on the file that `file` names (a path, or a
// "/proc/self/fd/N" link of a descriptor); 0 when it names nothing.
inline int descriptors_open_on(const std::filesystem::path& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0)
    return 0;
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    struct stat other {};
    if (::stat(entry.path().c_str(), &other) == 0 && other.st_dev == wanted.st_dev &&
        other.st_ino == wanted.st_ino)
      ++count;
  }
  return count;
}

} // namespace kavro::testing
