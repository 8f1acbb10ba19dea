#include "copycheck/copy_history.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/process/unique_fd.hpp"
#include "shell/path_policy.hpp"
#include "shell/registries.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::copycheck {
namespace {

namespace stdfs = std::filesystem;

// The whole file, or none when it cannot be read. Opened non-blocking and only read when it is a
// regular file: a FIFO or a device put in its place would otherwise block the read, and with it
// the lock and every later load and save.
std::optional<std::string> read_history_bytes(const stdfs::path& path) {
  const process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::nullopt;
    if (count == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

} // namespace

PoisonableMutex& copy_history_lock() {
  struct CopyHistoryLock {
    PoisonableMutex lock;
  };
  return shell::process_wide<CopyHistoryLock>().lock;
}

Result<CopyState> load_copy_history(const CopyHistoryFile& file) {
  const auto held = file.lock->lock();
  if (!held)
    return fail(std::string(kHistoryBusy));
  const auto folder = shell::ensure_runtime_dir(kHistoryFolder, *file.root_slot);
  if (!folder)
    return fail(folder.error());
  const stdfs::path target = *folder / kHistoryFileName;
  // Nothing there (or nothing that can be looked at) is a history not yet saved.
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0)
    return CopyState{};
  const auto bytes = read_history_bytes(target);
  if (!bytes)
    return fail(std::string(kHistoryUnreadable));
  return json::or_sentence(read_copy_state(*bytes), kHistoryDamaged);
}

Status save_copy_history(const CopyState& state, const CopyHistoryFile& file) {
  const auto held = file.lock->lock();
  if (!held)
    return fail(std::string(kHistoryBusy));
  // The limits hold for the state as the front end sent it, also when its documents are about
  // to be dropped.
  if (state.documents.size() > kMaxDocuments)
    return fail(std::string(kHistoryOverLimit));
  std::size_t compact_size = 0;
  try {
    compact_size = write_copy_state_compact(state).size();
  } catch (const std::exception&) {
    return fail(std::string(kStateInvalid));
  }
  if (compact_size > kMaxCompactBytes)
    return fail(std::string(kHistoryOverLimit));

  const auto folder = shell::ensure_runtime_dir(kHistoryFolder, *file.root_slot);
  if (!folder)
    return fail(folder.error());
  std::string bytes;
  try {
    bytes = state.historyEnabled ? write_copy_state_pretty(state)
                                 : write_copy_state_pretty(CopyState{false, {}});
  } catch (const std::exception&) {
    return fail(std::string(kHistoryNotWritten));
  }
  return fs::save_file_atomically(*folder / kHistoryFileName, bytes);
}

} // namespace kavro::copycheck
