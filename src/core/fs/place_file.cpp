/*
 * Gives a finished temporary file its final name in a fixed order: sync the data, close, rename,
 * sync the folder. sync_and_rename does all but the last step for both entry points, which differ
 * in the folder: one resolves its paths with AT_FDCWD and opens the target's parent to sync it,
 * the other uses the caller's descriptor throughout. The first failing step ends the placement and
 * is reported with its errno.
 */
#include "core/fs/place_file.hpp"

#include "core/errno_text.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace kavro::fs {
namespace {

using Step = PlaceFailure::Step;

// The default argument reads errno at the call, so nothing that may change errno belongs between
// the failing step and this.
std::unexpected<PlaceFailure> failed(Step step, int error = errno) {
  return std::unexpected(PlaceFailure{step, error});
}

int renamed(int folder, const char* temporary, const char* target, Replacing replacing) {
  if (replacing == Replacing::allowed)
    return ::renameat(folder, temporary, folder, target) == 0 ? 0 : errno;
  if (::renameat2(folder, temporary, folder, target, RENAME_NOREPLACE) == 0)
    return 0;
  // Only these two errnos lead to the fallback; a taken name (EEXIST) is answered at once.
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // A file system without the no-replace rename: a hard link fails on a taken name as well, and
  // the temporary's own name goes after it.
  if (::linkat(folder, temporary, folder, target, 0) != 0)
    return errno;
  // The target already names the file here, so a failed unlink does not fail the placement: the
  // temporary stays as a second name of the same file.
  static_cast<void>(::unlinkat(folder, temporary, 0));
  return 0;
}

// Up to the rename; the caller syncs the folder.
Placed sync_and_rename(int folder, UniqueFd written, const std::filesystem::path& temporary,
                       const std::filesystem::path& target, Replacing replacing) {
  if (!can_name_a_file(temporary.native()) || !can_name_a_file(target.native()))
    return failed(Step::rename, EINVAL);
  // An fsync through a read-only descriptor still flushes what another writer put in the file.
  if (!written)
    written = open_file_in(folder, temporary, O_RDONLY);
  if (!written)
    return failed(Step::sync_data);
  if (::fsync(written.get()) != 0)
    return failed(Step::sync_data);
  // A failing close of a written file may mean lost data.
  if (!written.close())
    return failed(Step::sync_data);
  if (const int error = renamed(folder, temporary.c_str(), target.c_str(), replacing); error != 0)
    return failed(Step::rename, error);
  return {};
}

} // namespace

std::string PlaceFailure::text() const {
  return errno_text(error);
}

Placed place_written_file(UniqueFd written, const std::filesystem::path& temporary,
                          const std::filesystem::path& target, Replacing replacing) {
  if (auto placed = sync_and_rename(AT_FDCWD, std::move(written), temporary, target, replacing);
      !placed)
    return placed;
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "a.mp4" has an empty parent, which cannot be opened: its folder is ".".
  const UniqueFd folder = open_folder(parent.empty() ? std::filesystem::path(".") : parent);
  if (!folder || ::fsync(folder.get()) != 0)
    return failed(Step::sync_folder);
  return {};
}

Placed place_written_file_in(int folder, UniqueFd written, const std::filesystem::path& temporary,
                             const std::filesystem::path& target, Replacing replacing) {
  if (auto placed = sync_and_rename(folder, std::move(written), temporary, target, replacing);
      !placed)
    return placed;
  if (::fsync(folder) != 0)
    return failed(Step::sync_folder);
  return {};
}

std::optional<std::filesystem::path> temporary_for(const std::filesystem::path& target,
                                                   const std::optional<std::string>& fixed) {
  if (fixed) {
    if (!is_single_file_name(*fixed))
      return std::nullopt;
    return target.parent_path() / *fixed;
  }
  // For "/v/a.mp4" this is "/v/.a.mp4.", a fresh UUID and ".tmp".
  return target.parent_path() / ("." + text::decode_utf8_lossy(target.filename().native()) + "." +
                                 Uuid::new_v4().to_string() + ".tmp");
}

} // namespace kavro::fs
