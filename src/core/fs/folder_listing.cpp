/*
 * Hands out a folder's entries one at a time from a directory stream opened at construction and
 * closed with the object. After a failed open there is no stream, so next answers none and error
 * keeps the errno of the open.
 */
#include "core/fs/folder_listing.hpp"

#include "core/fs/open_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

namespace kavro::fs {
namespace {

EntryType entry_type(int folder, const dirent& item) {
  switch (item.d_type) {
  case DT_DIR:
    return EntryType::folder;
  case DT_LNK:
    return EntryType::link;
  case DT_UNKNOWN:
    break;
  default:
    return EntryType::other;
  }
  // The entry is looked up relative to the open folder, so a folder renamed during the listing is
  // still the one examined.
  struct stat status {};
  if (::fstatat(folder, item.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return EntryType::unknown;
  if (S_ISLNK(status.st_mode))
    return EntryType::link;
  return S_ISDIR(status.st_mode) ? EntryType::folder : EntryType::other;
}

} // namespace

void FolderListing::CloseListing::operator()(DIR* listing) const {
  ::closedir(listing);
}

FolderListing::FolderListing(const std::filesystem::path& folder) {
  UniqueFd descriptor = open_folder(folder);
  if (!descriptor) {
    error_ = errno;
    return;
  }
  // The listing owns the descriptor from here on, also to close it.
  listing_.reset(::fdopendir(descriptor.get()));
  if (!listing_) {
    error_ = errno;
    return;
  }
  // fdopendir takes the descriptor over only when it succeeds; released any earlier, it would have
  // no owner after a failure.
  static_cast<void>(descriptor.release());
}

std::optional<FolderEntry> FolderListing::next() {
  if (!listing_)
    return std::nullopt;
  for (;;) {
    // The end of the folder leaves errno as it was; a failed read sets it.
    errno = 0;
    const dirent* item = ::readdir(listing_.get());
    if (item == nullptr) {
      error_ = errno;
      return std::nullopt;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..")
      continue;
    return FolderEntry{std::string(name), entry_type(::dirfd(listing_.get()), *item)};
  }
}

} // namespace kavro::fs
