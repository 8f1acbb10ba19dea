#pragma once

// Paths compared the way the file system reads them: component by component and case-sensitive,
// with "." components and a trailing separator not counting. ".." is not resolved: callers that
// need links and ".." resolved compare canonical paths.

#include <filesystem>
#include <optional>
#include <string>

namespace kavro::shell {

// True when every component of `base` begins `path` ("/a/bc" does not start with "/a/b").
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// True when both name the same components ("/a/./b/" and "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The absolute path of an existing file or folder with every link and ".." resolved; none when
// it does not exist or cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The path as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace kavro::shell
