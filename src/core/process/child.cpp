/*
 * Follows one child process through its pidfd and signals it through its process group. The
 * waiting methods only look at the exit status and leave the child unreaped, so they can be
 * repeated in any order, and its pid cannot pass to another process while kill() may still use it.
 * drop() ends this: it gives up the pid, closes the pipes, and reaps the child or hands it to a
 * background reaper.
 */
#include "core/process/child.hpp"

#include "core/process/detail/spawner.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <utility>

namespace kavro::process {
namespace {

namespace asio = boost::asio;

// si_status holds the exit code after a normal exit and the signal number otherwise: exit(3) gives
// exited(3), a SIGKILL gives killed(9).
ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED)
    return ExitStatus::exited(info.si_status);
  return ExitStatus::killed(info.si_status);
}

// info is cleared before each attempt because, with WNOHANG and a child still running, waitid
// succeeds without an exit to report; si_pid == 0 is how callers recognise that. On failure errno
// is left for the caller.
int wait_on(const fs::UniqueFd& pidfd, siginfo_t& info, int options) {
  int result = 0;
  do {
    info = {};
    result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | options);
  } while (result != 0 && errno == EINTR);
  return result;
}

} // namespace

Child detail::ChildAccess::make(LaunchedChild launched, bool kill_on_drop) {
  Child child;
  child.pid_ = launched.pid;
  child.pidfd_ = std::move(launched.pidfd);
  child.stdin_ = std::move(launched.stdin_pipe);
  child.stdout_ = std::move(launched.stdout_pipe);
  child.stderr_ = std::move(launched.stderr_pipe);
  child.kill_on_drop_ = kill_on_drop;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), kill_on_drop_(other.kill_on_drop_) {}

Child& Child::operator=(Child&& other) noexcept {
  // drop() gives up the child held so far, killing it if so configured. Without this check a
  // self-move would do that to the very child being kept.
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    kill_on_drop_ = other.kill_on_drop_;
  }
  return *this;
}

ProcessResult<std::optional<ExitStatus>> Child::try_wait() const {
  if (!valid())
    return fail(ProcessError::system(ECHILD));
  siginfo_t info{};
  if (wait_on(pidfd_, info, WNOHANG | WNOWAIT) != 0)
    return fail(ProcessError::system(errno));
  if (info.si_pid == 0)
    return std::nullopt;
  return status_of(info);
}

ProcessResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) const {
  if (!valid())
    return fail(ProcessError::system(ECHILD));
  // A pidfd becomes readable when its process ends; an interrupted poll just looks again early.
  pollfd watched{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
  // Negative limits become 0, since poll takes a negative timeout as endless. The upper bound of 1
  // << 30 ms, about 12.4 days, fits an int; a longer limit returns early with no status.
  const auto timeout = std::max<std::chrono::milliseconds::rep>(limit.count(), 0);
  if (::poll(&watched, 1, static_cast<int>(std::min<decltype(timeout)>(timeout, 1 << 30))) < 0 &&
      errno != EINTR)
    return fail(ProcessError::system(errno));
  return try_wait();
}

ProcessResult<ExitStatus> Child::wait() const {
  if (!valid())
    return fail(ProcessError::system(ECHILD));
  siginfo_t info{};
  if (wait_on(pidfd_, info, WNOWAIT) != 0)
    return fail(ProcessError::system(errno));
  return status_of(info);
}

// Checks the status before each wait, so a child that has already ended is reported without
// suspending. Readiness only leads to another try_wait(), which supplies the result. The Child
// must outlive the coroutine.
asio::awaitable<ProcessResult<ExitStatus>> Child::async_wait() const {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto status = try_wait();
    if (!status)
      co_return fail(status.error());
    if (*status)
      co_return **status;
    // The descriptor object closes what it holds, so it gets a copy of the pidfd.
    int copy = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
      co_return fail(ProcessError::system(errno));
    asio::posix::stream_descriptor exit_signal(executor);
    boost::system::error_code error;
    // If assign fails the copy still has to be closed by hand; once it succeeds, exit_signal
    // closes it.
    exit_signal.assign(copy, error);
    if (error) {
      ::close(copy);
      co_return fail(ProcessError::system(error.value()));
    }
    // A pidfd becomes readable when its process ends.
    std::tie(error) = co_await exit_signal.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return fail(ProcessError::system(error.value()));
  }
}

ProcessResult<void> Child::kill() const {
  if (!valid())
    return fail(ProcessError::system(ESRCH));
  // The negative pid addresses the whole process group, so the child's descendants in it die too.
  // ESRCH means nobody is left to signal, which counts as success.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH)
    return fail(ProcessError::system(errno));
  return {};
}

void Child::drop() noexcept {
  if (!valid())
    return;
  pid_t pid = std::exchange(pid_, -1);
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (kill_on_drop_)
    ::kill(-pid, SIGKILL);
  siginfo_t info{};
  int polled = wait_on(pidfd_, info, WNOHANG | WNOWAIT);
  // Still running, which is possible even just after SIGKILL. The pidfd is handed over so that
  // this call never blocks waiting for the exit.
  if (polled == 0 && info.si_pid == 0) {
    detail::reap_when_exited(pid, std::move(pidfd_));
    return;
  }
  // Off the record before the reap: from then on the number may be given to another process.
  detail::release_group(pid);
  // Without WNOWAIT this call really reaps. The earlier look already saw the exit, so WNOHANG
  // finds it at once.
  if (polled == 0)
    wait_on(pidfd_, info, WNOHANG);
  pidfd_.reset();
}

} // namespace kavro::process
