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

namespace {

constexpr std::size_t kChildStackSize = 256 * 1024;

// The child runs on a stack of its own: the caller's frames stay as they are for its return. A
// thread's children use one after another the same stack, mapped on its first child and kept: a
// child is done with it once the clone returns (it runs its program or has left), and unmapping
// a stack after each child made the kernel flush the address cache of every CPU that runs one of
// this program's threads, while the pages of a fresh one fault in anew in every child.
void* child_stack() {
  thread_local void* stack = nullptr;
  if (stack == nullptr) {
    void* mapped = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapped != MAP_FAILED)
      stack = mapped;
  }
  return stack;
}

} // namespace

pid_t clone_sharing_memory(int (*body)(void*), void* argument, int& pidfd) {
  void* stack = child_stack();
  if (stack == nullptr)
    return -1;
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pidfd = -1;
  pid_t pid = ::clone(body, static_cast<char*>(stack) + kChildStackSize,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, argument, &pidfd);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

namespace {

int close_range_of(unsigned first, unsigned last, unsigned flags) {
  if (::close_range(first, last, flags) == 0)
    return 0;
  // Kernels before 5.11 know no marking: the descriptors are closed at once then.
  if (errno == EINVAL && flags != 0)
    return close_range_of(first, last, 0);
  return errno;
}

} // namespace

int close_descriptors_from(int first, int keep, Closing when) {
  const unsigned flags = when == Closing::at_exec ? CLOSE_RANGE_CLOEXEC : 0U;
  if (keep < first)
    return close_range_of(static_cast<unsigned>(first), ~0U, flags);
  if (keep > first) {
    if (int failure =
            close_range_of(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, flags);
        failure != 0) {
      return failure;
    }
  }
  return close_range_of(static_cast<unsigned>(keep) + 1, ~0U, flags);
}

} // namespace kavro::process::detail
