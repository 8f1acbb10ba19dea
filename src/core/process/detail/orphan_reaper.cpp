/*
 * Reaps ended children that the caller's `spawned` test does not claim and that lie outside this
 * program's own process group. One function judges from a single child signal whether such a child
 * may be waiting; the other walks /proc, picks the zombies whose parent is this process and
 * collects them one by one. Claimed children are left unreaped.
 */
#include "core/process/detail/orphan_reaper.hpp"

#include "core/fs/file_reading.hpp"
#include "core/fs/folder_listing.hpp"
#include "core/fs/open_file.hpp"

#include <array>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::process::detail {
namespace {

struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// /proc/<pid>/stat is "pid (name) state ppid pgrp ..."; the name may hold blanks and brackets,
// so the fields are read after its last ')'.
std::optional<ProcessStat> read_stat(std::string_view pid) {
  std::string path = "/proc/" + std::string(pid) + "/stat";
  const fs::UniqueFd fd = fs::open_file(path, O_RDONLY);
  if (!fd)
    return std::nullopt;
  std::array<char, 512> buffer{};
  const auto size = fs::read_some(fd.get(), buffer);
  if (!size || *size == 0)
    return std::nullopt;
  std::string_view text(buffer.data(), *size);
  auto name_end = text.rfind(')');
  if (name_end == text.npos || name_end + 2 >= text.size())
    return std::nullopt;
  // In "42 (a) b) S 1 42" the last ")" is at index 8, so the text now starts at 10 with "S 1 42".
  text.remove_prefix(name_end + 2);
  ProcessStat stat;
  stat.state = text.front();
  text.remove_prefix(1);
  for (pid_t* field : {&stat.parent, &stat.group}) {
    if (text.empty() || text.front() != ' ')
      return std::nullopt;
    text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *field);
    if (error != std::errc())
      return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return stat;
}

std::optional<pid_t> pid_of(std::string_view name) {
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The number must fill the whole name, so /proc entries such as "self" or "12a" are turned down.
  if (error != std::errc() || end != name.data() + name.size())
    return std::nullopt;
  return pid;
}

} // namespace

// Answers true when in doubt: without a pid, or after any end but a normal exit, it looks no
// further. A failed getpgid, as for a child already reaped, gives false.
bool may_leave_orphan(const ChildSignal& signal, const std::function<bool(pid_t)>& spawned) {
  if (signal.pid <= 0 || signal.code != CLD_EXITED)
    return true;
  if (spawned(signal.pid))
    return false;
  const pid_t group = ::getpgid(signal.pid);
  return group >= 0 && group != ::getpgrp();
}

std::vector<pid_t> reap_adopted_orphans(const std::function<bool(pid_t)>& spawned,
                                        const std::function<void()>& between) {
  std::vector<pid_t> reaped;
  fs::FolderListing processes("/proc");
  pid_t self = ::getpid();
  pid_t own_group = ::getpgrp();
  while (const auto entry = processes.next()) {
    // Runs once for each entry, before any filtering, so also for those that are not processes.
    between();
    const std::string_view name = entry->name;
    auto pid = pid_of(name);
    if (!pid)
      continue;
    auto stat = read_stat(name);
    // A process can vanish between the listing and this read, so a missing stat is simply skipped.
    if (!stat || stat->parent != self || stat->state != 'Z' || stat->group == own_group)
      continue;
    if (spawned(*pid))
      continue;
    // Waiting for this one pid leaves other children's statuses alone, and WNOHANG keeps the walk
    // from blocking.
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid)
      reaped.push_back(*pid);
  }
  return reaped;
}

} // namespace kavro::process::detail
