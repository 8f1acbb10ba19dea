#pragma once

// A file of the program's own that a transfer to or from a phone passes through: created new
// (never an existing file or a link), readable only by this user, and removed when the transfer
// ends, whatever its outcome. Blocking calls: run them on the blocking pool.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kavro::device {

class StagingFile {
public:
  // Creates `folder` with its missing parents and the empty file `name` in it (mode 0600,
  // refused when the name exists). The error is the system's text.
  static Result<StagingFile> create(const std::filesystem::path& folder, std::string_view name);

  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  // Removes what is left, as remove() does.
  ~StagingFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes the whole content; the system's text on failure.
  [[nodiscard]] Status write(std::string_view bytes) const;
  // Whether the path still names a regular file (not a link, not a folder).
  [[nodiscard]] bool is_regular_file() const;
  // The whole content; the system's text on failure.
  [[nodiscard]] Result<std::vector<std::uint8_t>> read() const;
  // Removes whatever the path names now; failures are ignored.
  void remove();

private:
  explicit StagingFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

} // namespace kavro::device
