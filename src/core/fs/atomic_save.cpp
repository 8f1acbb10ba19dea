/*
 * Replaces a file by writing its new bytes to a temporary in the same folder, then handing that
 * file to place_written_file, which syncs and renames it. The path is checked and its folders are
 * created before anything is written. Once the temporary is written, a failure that comes before
 * the rename has taken effect goes through discard, which unlinks it.
 */
#include "core/fs/atomic_save.hpp"

#include "core/errno_text.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/fs/place_file.hpp"
#include "core/fs/write_in_place.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro::fs {
namespace {

namespace stdfs = std::filesystem;

// realpath resolves only what exists, so the temporary and its folder must be there before this is
// called. It allocates the result with malloc, hence the free deleter.
Result<stdfs::path> canonical_path(const stdfs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return fail(errno_text(errno));
  return stdfs::path(resolved.get());
}

// The temporary file, created and written but not yet synced: the placement syncs it.
Result<UniqueFd> write_temporary(const stdfs::path& temporary, std::string_view bytes,
                                 bool fixed_name, bool owner_only) {
  const int exclusive = fixed_name ? O_TRUNC : O_EXCL;
  UniqueFd file = open_file(temporary, O_WRONLY | O_CREAT | exclusive, owner_only ? 0600 : 0666);
  if (!file)
    return fail(errno_text(errno));
  // A reused fixed-name file keeps the mode it was created with.
  if (owner_only && ::fchmod(file.get(), 0600) != 0) {
    ::unlink(temporary.c_str());
    return fail(errno_text(errno));
  }
  if (Status written = write_all(file.get(), bytes); !written) {
    ::unlink(temporary.c_str());
    return fail(std::string(kWriteFailedPrefix) + written.error().message);
  }
  return file;
}

} // namespace

Status save_file_atomically(const stdfs::path& target, std::string_view bytes) {
  return save_file_atomically(target, bytes, AtomicSaveOptions{});
}

Status save_file_atomically(const stdfs::path& target, std::string_view bytes,
                            const AtomicSaveOptions& options) {
  // "/" has no relative part and "a.json" has no parent folder, so both are refused before
  // anything is created.
  if (!target.has_relative_path() || target.parent_path().empty() ||
      !can_name_a_file(target.native())) {
    return fail(kInvalidSavePath);
  }
  const stdfs::path parent = target.parent_path();
  std::error_code error;
  stdfs::create_directories(parent, error);
  if (error)
    return fail(error.message());

  const bool fixed_name = options.temporary_name.has_value();
  const auto temporary = temporary_for(target, options.temporary_name);
  if (!temporary)
    return fail(kInvalidFileName);
  auto file = write_temporary(*temporary, bytes, fixed_name, options.owner_only);
  if (!file)
    return fail(std::move(file.error()));

  // From here on the temporary file exists; whatever fails before it has its name, it goes again.
  auto discard = [&](std::string_view text) {
    ::unlink(temporary->c_str());
    return fail(text);
  };
  const auto canonical_temporary = canonical_path(*temporary);
  if (!canonical_temporary)
    return discard(kTemporaryPathUnresolved);
  const auto canonical_parent = canonical_path(parent);
  if (!canonical_parent)
    return discard(kSaveFolderUnresolved);
  if (target.filename().empty())
    return discard(kInvalidFileName);
  // Only the folder is resolved and the last name is kept as given. A target that is itself a link
  // is therefore replaced by the rename, not followed to the file behind it.
  const stdfs::path destination = *canonical_parent / target.filename();

  const Placed placed =
      place_written_file(std::move(*file), *canonical_temporary, destination, Replacing::allowed);
  if (placed)
    return {};
  // After a failed data sync or rename the bytes still sit under the temporary name, which has to
  // be unlinked; when the folder's sync fails, the rename has already used that name up.
  switch (placed.error().step) {
  case PlaceFailure::Step::sync_data:
    return discard(std::string(kWriteFailedPrefix) + placed.error().text());
  case PlaceFailure::Step::rename:
    return discard(kAtomicSaveFailed);
  case PlaceFailure::Step::sync_folder:
    break;
  }
  // In place, but without the folder's sync the rename may not survive a power loss.
  return fail(kAtomicSaveFailed);
}

} // namespace kavro::fs
