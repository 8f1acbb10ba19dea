#pragma once

// Writes that fail part-way, as on a full disk, for the cases where a writer must clean up after
// a failed write: the body runs in a child process whose files cannot grow past a limit, so that
// the kernel refuses a write past it (EFBIG) for every user, root included.

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::testing {

// Whether `body` answered true in a child whose files cannot grow past `limit` bytes.
inline bool holds_with_file_size_limit(rlim_t limit, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limits{limit, limit};
    ::_exit(::setrlimit(RLIMIT_FSIZE, &limits) == 0 && body() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

} // namespace kavro::testing
