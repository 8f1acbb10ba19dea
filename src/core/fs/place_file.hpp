#pragma once

// Putting a file written under a temporary name in its place, durably (the replacing move with
// write-through): its data reaches the disk first, then one rename gives it its name, then the
// folder is synced. After a crash or a power loss the name holds what it held before or the
// whole new file, and a placement that was reported stays done.

#include "core/fs/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kavro::fs {

enum class Replacing {
  // Whatever stands at the target is replaced in one step.
  allowed,
  // The target's name must be free: a taken name fails the rename with EEXIST.
  refused,
};

struct PlaceFailure {
  enum class Step { sync_data, rename, sync_folder };
  Step step = Step::sync_data;
  // The errno of the step that failed.
  int error = 0;
  // The system's text for the errno.
  [[nodiscard]] std::string text() const;
  // Only the folder's sync failed: the file has its name, which may not survive a power loss.
  [[nodiscard]] bool file_in_place() const { return step == Step::sync_folder; }
};

using Placed = std::expected<void, PlaceFailure>;

// The file has its name: it was placed, or only the folder's sync failed afterwards, which makes
// the name less durable but leaves nothing to undo.
[[nodiscard]] inline bool file_is_in_place(const Placed& placed) {
  return placed || placed.error().file_in_place();
}

// Syncs and closes `written` (the temporary as it was written, still open; invalid when another
// writer wrote it, a child or a copy, and the temporary is then opened to be synced), renames
// `temporary` to `target` in the same folder, and syncs that folder. After a failure of the sync
// or the rename the temporary is still there for the caller to remove; after a failure of the
// folder's sync the file is in place, but its name may not survive a power loss.
[[nodiscard]] Placed place_written_file(UniqueFd written, const std::filesystem::path& temporary,
                                        const std::filesystem::path& target,
                                        Replacing replacing = Replacing::allowed);

// The same with both names looked up from the open folder `folder`, which is the one synced.
[[nodiscard]] Placed place_written_file_in(int folder, UniqueFd written,
                                           const std::filesystem::path& temporary,
                                           const std::filesystem::path& target,
                                           Replacing replacing = Replacing::allowed);

// Where a file for `target` is written before it is placed, in the target's folder: the fixed
// name `fixed` (reused from one write to the next; nothing when it is not a single file name) or,
// without one, a hidden name of its own that no other write takes.
[[nodiscard]] std::optional<std::filesystem::path>
temporary_for(const std::filesystem::path& target, const std::optional<std::string>& fixed);

} // namespace kavro::fs
