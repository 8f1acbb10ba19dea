#pragma once

// Opening files by path. Every open of a path in the program goes through these openers
// (scripts/check-tree.py refuses a raw open outside core/fs), so that two rules hold on every
// road: the descriptor is close-on-exec, so no child inherits it, and a path holding a NUL byte
// opens nothing (path_from_text.hpp says why). The caller's flags and mode go to the system
// unchanged.

#include "core/fs/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace kavro::fs {

// Opens `path` with `flags` (O_CLOEXEC is added) and, for a file it creates, `mode`. On failure
// the descriptor is invalid and errno says why: EINVAL, before any system call, for a path
// holding a NUL byte.
[[nodiscard]] UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The same for `name` looked up from the open folder `folder` (openat), whatever becomes of the
// folder's path meanwhile.
[[nodiscard]] UniqueFd open_file_in(int folder, const std::filesystem::path& name, int flags,
                                    mode_t mode = 0);

// The folder itself, read-only, for a sync of its entries or for open_file_in.
[[nodiscard]] UniqueFd open_folder(const std::filesystem::path& path);

inline constexpr std::string_view kNotARegularFile = "not a regular file";

// A file opened for reading with what fstat said of it.
struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

// Why open_regular_file opened nothing: the errno of the open or of the fstat, or 0 when what
// stands at the path is not a regular file.
struct OpenFailure {
  int error = 0;
  // The system's text for the errno, or "not a regular file".
  [[nodiscard]] std::string text() const;
};

// Opens `path` for reading, non-blocking, and keeps it only when it is a regular file: a FIFO or
// a device put in a file's place would otherwise hold the reader (and every lock it holds), and a
// folder is no file. Unless `follow_links`, a link in the last component is refused (ELOOP), so
// that a link put in a file's place cannot make the reader read another file.
[[nodiscard]] std::expected<RegularFile, OpenFailure>
open_regular_file(const std::filesystem::path& path, bool follow_links = false);

} // namespace kavro::fs
