#pragma once

// Plain file writes for reports and diagnostic files, which are rewritten in place rather than
// through the atomic save: a reader may see a partly written file, a crash may leave one.

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace kavro::fs {

// Writes every byte to the open descriptor, retrying interrupted writes. The error is the
// system's text, or "failed to write whole buffer" when a write accepts nothing.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

// Asks the system to start writing the file's dirty pages to disk without waiting for them, so
// a later fsync of a large file has little left to do. Only a hint: nothing is reported.
void start_writeback(int fd);

// Creates or truncates `path` and writes `bytes`; an error carries the system's text unchanged.
[[nodiscard]] Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

} // namespace kavro::fs
