#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::phonesim {

struct FileInfo {
  bool directory = false;
  std::uint32_t mode = 0; // permission bits only
  std::uint64_t size = 0;
  std::uint32_t mtime = 0; // seconds since the epoch

  // The st_mode a phone reports: the type bits and the permissions.
  [[nodiscard]] std::uint32_t st_mode() const;
};

// The phone's file system: folders and files in memory, absolute paths only. Safe to use from any
// thread. Failures carry the phone's errno texts ("No such file or directory", ...).
class VirtualFiles {
public:
  // Starts with "/", "/sdcard", "/data", "/data/local" and "/data/local/tmp".
  VirtualFiles();

  // Writes a file, creating missing parent folders as the phone's sync service does.
  Status write(std::string_view path, std::string content, std::uint32_t mode = 0644,
               std::optional<std::uint32_t> mtime = std::nullopt);
  [[nodiscard]] std::optional<std::string> read(std::string_view path) const;
  [[nodiscard]] std::optional<FileInfo> stat(std::string_view path) const;
  // The entries directly inside a folder, by name; an error when it is not a folder.
  [[nodiscard]] Result<std::vector<std::pair<std::string, FileInfo>>>
  list(std::string_view path) const;
  Status make_dirs(std::string_view path);
  // Adds bytes to the end of an existing file; false when no file is there (it was removed).
  bool append(std::string_view path, std::string_view bytes);
  // Gives an existing file its permission bits and time; false when no file is there.
  bool set_mode_and_time(std::string_view path, std::uint32_t mode, std::uint32_t mtime);
  // Gives a file or folder a new name, replacing a file of that name; the target's folder must
  // exist.
  Status rename(std::string_view from, std::string_view to);
  // Removes a file or a folder with everything in it; false when nothing was there.
  bool remove(std::string_view path);

  // "/a//b/./c/../d" -> "/a/b/d"; empty for a relative path.
  [[nodiscard]] static std::string normalize(std::string_view path);

private:
  struct Node {
    FileInfo info;
    std::string content;
  };
  Status make_dirs_locked(const std::string& path);

  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_; // keyed by normalized path
};

} // namespace kavro::phonesim
