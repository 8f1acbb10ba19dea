/*
 * Reads a store's whole file and tells a missing one from an unreadable one: stat runs first, so a
 * read that fails after it is an error, not an empty store.
 */
#include "core/fs/read_regular_file.hpp"

#include "core/fs/file_reading.hpp"

#include <sys/stat.h>

namespace kavro::fs {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // A link is followed, but what it leads to must be a regular file.
  const auto file = open_regular_file(path, /*follow_links=*/true);
  if (!file)
    return std::nullopt;
  auto bytes = read_to_end(file->fd.get());
  if (!bytes)
    return std::nullopt;
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::optional<std::string>();
  auto bytes = read_regular_file(path);
  if (!bytes)
    return fail(kStoreFileUnreadable);
  return bytes;
}

} // namespace kavro::fs
