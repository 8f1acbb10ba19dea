#pragma once

// Plain file writes for reports and diagnostic files, which are rewritten in place rather than
// through the atomic save: a reader may see a partly written file, a crash may leave one.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::fs {

// Writes every byte to the open descriptor, retrying interrupted writes. The error is the
// system's text, or "failed to write whole buffer" when a write accepts nothing.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

// Asks the system to start writing the file's dirty pages to disk without waiting for them, so
// a later fsync of a large file has little left to do. Only a hint: nothing is reported.
void start_writeback(int fd);

// Creates or truncates `path` and writes `bytes`; an error carries the system's text unchanged.
[[nodiscard]] Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`, retrying interrupted reads; the system's text on failure (a folder
// gives "Is a directory"). With `follow_links` off, a link in the last component is refused.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool follow_links = true);

// The same, as bytes.
Result<std::vector<std::uint8_t>> read_whole_file_bytes(const std::filesystem::path& path,
                                                        bool follow_links = true);

} // namespace kavro::fs
