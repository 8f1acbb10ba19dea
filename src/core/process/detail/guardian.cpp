#include "core/process/detail/guardian.hpp"

#include "core/async/detail/thread_hints.hpp"
#include "core/process/detail/clean_fork.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::process::detail {
namespace {

// Records on the socket: a positive group id is added, a negative one removed, zero forgets all.
constexpr std::int32_t kForgetAll = 0;

// The guardian's own list; it lives in the guardian's copy of this program's memory.
std::array<pid_t, GroupRegistry::kCapacity> guarded_groups;

[[noreturn]] void guard(int socket) {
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
  // It sleeps but for a record now and then: a short slice of the thread it was forked from would
  // only let it jump ahead of others.
  async::detail::take_default_slices();
  // Holding copies of this program's sockets or pipes would keep them open after it ends.
  close_descriptors_from(0, socket);
  unblock_all_signals();

  std::size_t count = 0;
  for (;;) {
    std::int32_t record = 0;
    ssize_t received = ::recv(socket, &record, sizeof record, 0);
    if (received < 0 && errno == EINTR)
      continue;
    if (received != static_cast<ssize_t>(sizeof record))
      break;
    if (record == kForgetAll) {
      count = 0;
    } else if (record > 0) {
      if (count < guarded_groups.size())
        guarded_groups[count++] = record;
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        if (guarded_groups[i] == -record) {
          guarded_groups[i] = guarded_groups[--count];
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    ::kill(-guarded_groups[i], SIGKILL);
  ::_exit(0);
}

// 0, or the errno of the failed send.
int send_record(int socket, std::int32_t record) noexcept {
  ssize_t sent = 0;
  do {
    sent = ::send(socket, &record, sizeof record, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

bool is_gone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

} // namespace

ProcessResult<void> Guardian::start() {
  std::lock_guard lock(mutex_);
  return start_locked();
}

ProcessResult<void> Guardian::start_locked() {
  if (socket_) {
    // A guardian still listening must not take the end of its socket for the end of the program.
    std::int32_t forget = kForgetAll;
    ::send(socket_.get(), &forget, sizeof forget, MSG_NOSIGNAL);
    socket_.reset();
  }
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return fail(ProcessError::system(errno));
  }
  fs::UniqueFd ours(ends[0]);
  fs::UniqueFd theirs(ends[1]);
  pid_t pid = fork_with_signals_blocked();
  if (pid == 0)
    guard(theirs.get());
  if (pid < 0)
    return fail(ProcessError::system(errno));
  pid_ = pid;
  socket_ = std::move(ours);
  for (pid_t group : registry_.groups()) {
    std::int32_t record = group;
    ::send(socket_.get(), &record, sizeof record, MSG_NOSIGNAL);
  }
  return {};
}

void Guardian::added(pid_t group) {
  std::lock_guard lock(mutex_);
  send_locked(group);
}

void Guardian::removed(pid_t group) {
  std::lock_guard lock(mutex_);
  send_locked(-group);
}

pid_t Guardian::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void Guardian::send_locked(std::int32_t record) {
  if (socket_ && is_gone(send_record(socket_.get(), record)))
    replace_locked();
}

void Guardian::replace_locked() {
  // The replacement learns every recorded group, the latest included, from the registry.
  if (!start_locked())
    socket_.reset();
}

int Guardian::hold_for_child() {
  mutex_.lock();
  // A guardian that has ended leaves its end of the socket hung up.
  pollfd peer{socket_.get(), 0, 0};
  if (socket_ && ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLHUP | POLLERR)) != 0)
    replace_locked();
  return socket_.get();
}

bool Guardian::tell_from_child(int socket, pid_t group) noexcept {
  return socket < 0 || !is_gone(send_record(socket, group));
}

void Guardian::release_from_child(bool told) {
  if (!told && socket_)
    replace_locked();
  mutex_.unlock();
}

} // namespace kavro::process::detail
