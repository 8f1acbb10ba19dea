#include "core/process/detail/guardian.hpp"

#include "core/async/detail/thread_hints.hpp"
#include "core/process/detail/clean_fork.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::process::detail {
namespace {

std::atomic<int> starts_to_fail{0};

[[noreturn]] void guard(int socket, const GroupRegistry& registry) {
  // Only the end of this program ends the guardian: signals aimed at the program by name or at
  // the terminal's foreground group leave it in place. Its own group keeps it off the terminal.
  reset_signal_dispositions();
  for (int ignored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(ignored, &action, nullptr);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "kavro-guardian");
  // It only waits: a short slice of the thread it was forked from would only let it jump ahead.
  async::detail::take_default_slices();
  // Holding copies of this program's sockets or pipes would keep them open after it ends.
  close_descriptors_from(0, socket);
  unblock_all_signals();

  char word = 0;
  ssize_t received = 0;
  do {
    received = ::recv(socket, &word, sizeof word, 0);
  } while (received < 0 && errno == EINTR);
  // A word comes from this program when a newer guardian takes over: the groups are its now.
  if (received > 0)
    ::_exit(0);
  registry.kill_all();
  ::_exit(0);
}

} // namespace

ProcessResult<void> Guardian::start() {
  if (socket_) {
    // A guardian still waiting must not take the end of its socket for the end of the program.
    const char leave = 0;
    ::send(socket_.get(), &leave, sizeof leave, MSG_NOSIGNAL);
    socket_.reset();
  }
  if (end_signal_) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(end_signal_.get()), &info, WEXITED | WNOHANG);
    end_signal_.reset();
  }
  // Its number may go to another process once it is reaped.
  pid_ = -1;
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return fail(ProcessError::system(errno));
  }
  fs::UniqueFd ours(ends[0]);
  fs::UniqueFd theirs(ends[1]);
  for (int left = starts_to_fail.load(); left > 0;) {
    if (starts_to_fail.compare_exchange_weak(left, left - 1))
      return fail(ProcessError::system(EAGAIN));
  }
  pid_t pid = fork_with_signals_blocked();
  if (pid == 0)
    guard(theirs.get(), registry_);
  if (pid < 0)
    return fail(ProcessError::system(errno));
  pid_ = pid;
  socket_ = std::move(ours);
  end_signal_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  return {};
}

void fail_next_guardian_starts(int count) noexcept {
  starts_to_fail.store(count);
}

} // namespace kavro::process::detail
