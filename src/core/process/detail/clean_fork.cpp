#include "core/process/detail/clean_fork.hpp"

#include <cerrno>
#include <cstddef>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kavro::process::detail {

pid_t fork_with_signals_blocked() {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0)
    return 0;
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = fork_errno;
  return pid;
}

pid_t clone_sharing_memory(int (*body)(void*), void* argument, int& pidfd) {
  // The child runs on a stack of its own: the caller's frames stay as they are for its return.
  constexpr std::size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED)
    return -1;
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pidfd = -1;
  pid_t pid = ::clone(body, static_cast<char*>(stack) + kStackSize,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, argument, &pidfd);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  errno = clone_errno;
  return pid;
}

void reset_signal_dispositions() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);
  }
}

void unblock_all_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int close_descriptors_from(int first, int keep) {
  if (keep < first)
    return ::close_range(static_cast<unsigned>(first), ~0U, 0) != 0 ? errno : 0;
  if (keep > first &&
      ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, 0) != 0) {
    return errno;
  }
  if (::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0)
    return errno;
  return 0;
}

} // namespace kavro::process::detail
