#pragma once

// Copying a file into its place: the copy is written under a temporary name in the target's own
// folder and put in place by place_written_file (its data synced, one rename, the folder synced).
// A reader of the target sees what it held before or the whole copy, also after a crash or a
// power loss; a copy that was reported stays done; and a copy that fails leaves the target as it
// was and no temporary behind. Both files are opened through open_file.hpp.

#include "core/fs/place_file.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kavro::fs {

struct CopyOptions {
  Replacing replacing = Replacing::allowed;
  // A fixed name for the temporary in the target's folder, for targets whose format names it
  // ("clip.part"): a file of that name is truncated and reused. None: ".<name>.<uuid v4>.tmp",
  // created new.
  std::optional<std::string> temporary_name = std::nullopt;
  // The copy's permission bits; none: the source's.
  std::optional<mode_t> mode = std::nullopt;
};

struct CopyFailure {
  enum class Step { read_source, write_copy, sync_data, rename, sync_folder };
  Step step = Step::read_source;
  // The system's text, or "not a regular file" for a source that is none.
  std::string text;
  // Only the folder's sync failed: the copy has its name, which may not survive a power loss.
  [[nodiscard]] bool file_in_place() const { return step == Step::sync_folder; }
};

using Copied = std::expected<void, CopyFailure>;

// The copy has its name: it was placed, or only the folder's sync failed afterwards.
[[nodiscard]] inline bool file_is_in_place(const Copied& copied) {
  return copied || copied.error().file_in_place();
}

// Copies the regular file `source` (a link to one is followed) to `target`. Blocks on the disk:
// callers on a runtime thread run it on the blocking pool.
[[nodiscard]] Copied copy_file_atomically(const std::filesystem::path& source,
                                          const std::filesystem::path& target,
                                          const CopyOptions& options = {});

} // namespace kavro::fs
