#pragma once

// Listing a folder's entries. The folder is opened through open_folder (open_file.hpp), so its
// descriptor is close-on-exec for the whole listing, which a child started meanwhile on another
// thread would otherwise inherit, and a path holding a NUL byte lists nothing.

#include <dirent.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kavro::fs {

enum class EntryType { folder, link, other, unknown };

struct FolderEntry {
  std::string name;
  // What the listing says the entry is, not followed: a link is a link. File systems that give
  // no type with the listing cost a look at the entry (unknown when even that fails).
  EntryType type = EntryType::unknown;
};

class FolderListing {
public:
  // Opens `folder` for listing; a link to a folder is followed. On failure valid() is false and
  // error() holds the errno: EINVAL, before any system call, for a path holding a NUL byte.
  explicit FolderListing(const std::filesystem::path& folder);

  [[nodiscard]] bool valid() const { return listing_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // The next entry other than "." and "..", in the folder's own order; none at the end of the
  // folder, or when a read failed, which error() then tells.
  [[nodiscard]] std::optional<FolderEntry> next();

  // The errno of the failed open or read; 0 while none failed.
  [[nodiscard]] int error() const { return error_; }

private:
  struct CloseListing {
    void operator()(DIR* listing) const;
  };
  std::unique_ptr<DIR, CloseListing> listing_;
  int error_ = 0;
};

} // namespace kavro::fs
