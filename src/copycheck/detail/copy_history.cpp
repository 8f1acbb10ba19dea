/*
 * Loads and saves the copy-check history as a single JSON file. Both functions take the lock, then
 * ensure the folder exists, then touch the file. Saving checks and measures the state before any
 * of that disk work, so an oversized one is refused early.
 */
#include "copycheck/detail/copy_history.hpp"

#include "core/fs/atomic_save.hpp"
#include "shell/path_policy.hpp"

#include <exception>

namespace kavro::copycheck {

namespace stdfs = std::filesystem;

Result<CopyState> load_copy_history(const CopyHistoryFile& file) {
  const auto held = file.lock->lock();
  if (!held)
    return fail(kHistoryBusy);
  const auto folder = shell::ensure_runtime_dir(kHistoryFolder, *file.root_slot);
  if (!folder)
    return fail(folder.error());
  const stdfs::path target = *folder / kHistoryFileName;
  const auto bytes = fs::read_store_file(target);
  if (!bytes)
    return fail(bytes.error());
  // The outer result carries a read error; the inner one is empty when no file exists, which
  // yields historyEnabled false and no documents.
  if (!*bytes)
    return CopyState{};
  return json::or_sentence(read_copy_state(**bytes), kHistoryDamaged);
}

Status save_copy_history(const CopyState& state, const CopyHistoryFile& file) {
  const auto held = file.lock->lock();
  if (!held)
    return fail(kHistoryBusy);
  // The limits hold for the state as the front end sent it, also when its documents are about
  // to be dropped.
  if (state.documents.size() > kMaxDocuments)
    return fail(kHistoryOverLimit);
  std::size_t compact_size = 0;
  try {
    // Built only to be measured: the pretty form's indentation does not count toward the limit.
    compact_size = write_copy_state_compact(state).size();
  } catch (const std::exception&) {
    return fail(kStateInvalid);
  }
  if (compact_size > kMaxCompactBytes)
    return fail(kHistoryOverLimit);

  const auto folder = shell::ensure_runtime_dir(kHistoryFolder, *file.root_slot);
  if (!folder)
    return fail(folder.error());
  std::string bytes;
  try {
    // Saving with history off replaces previously stored documents with an empty list.
    bytes = state.historyEnabled ? write_copy_state_pretty(state)
                                 : write_copy_state_pretty(CopyState{false, {}});
  } catch (const std::exception&) {
    return fail(kHistoryNotWritten);
  }
  return fs::save_file_atomically(*folder / kHistoryFileName, bytes);
}

} // namespace kavro::copycheck
