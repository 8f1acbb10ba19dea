#include "core/process/detail/launch.hpp"

#include "core/process/detail/clean_fork.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavro::process::detail {
namespace {

constexpr int kChildFailedStatus = 127;

// Everything the child needs between fork and exec, prepared beforehand: that stretch may only
// make async-signal-safe calls, so it allocates nothing and touches no lock.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;
  int niceness = 0;
  std::array<int, 3> stdio{};
  int handshake = -1;
  pid_t parent = -1;
};

[[noreturn]] void report_and_exit(int handshake, int error_number) {
  [[maybe_unused]] ssize_t sent =
      ::send(handshake, &error_number, sizeof error_number, MSG_NOSIGNAL);
  ::_exit(kChildFailedStatus);
}

[[noreturn]] void become_child(const ChildPlan& plan) {
  // Handlers of this program (the process tree's own among them) must never run in the child.
  reset_signal_dispositions();
  if (::setpgid(0, 0) != 0)
    report_and_exit(plan.handshake, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    report_and_exit(plan.handshake, errno);
  // The parent may have died before the death signal was armed; it would never come then.
  if (::getppid() != plan.parent)
    ::_exit(kChildFailedStatus);

  // Wait until the parent has put this group on record.
  char go = 0;
  ssize_t received = 0;
  do {
    received = ::recv(plan.handshake, &go, 1, 0);
  } while (received < 0 && errno == EINTR);
  if (received != 1)
    ::_exit(kChildFailedStatus);

  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0)
      report_and_exit(plan.handshake, errno);
  }
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
    report_and_exit(plan.handshake, errno);
  }
  if (plan.niceness != 0 && ::setpriority(PRIO_PROCESS, 0, plan.niceness) != 0) {
    report_and_exit(plan.handshake, errno);
  }
  // Nothing this program holds may leak into the child: sockets, the single-instance listener,
  // other children's pipes. Only the standard three and the handshake (closed by exec) remain.
  if (int failure = close_descriptors_from(3, plan.handshake); failure != 0) {
    report_and_exit(plan.handshake, failure);
  }
  unblock_all_signals();
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.handshake, errno);
}

// The child's standard descriptors are set with dup2 onto 0, 1 and 2; a source already sitting on
// one of those numbers (this program was started with one closed) would be overwritten first.
ProcessResult<UniqueFd> above_stdio(int fd) {
  if (fd < 0)
    return fail(ProcessError::spawn_failed(errno));
  UniqueFd owned(fd);
  if (fd > 2)
    return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0)
    return fail(ProcessError::spawn_failed(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

ProcessResult<Pipe> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    return fail(ProcessError::spawn_failed(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto read = above_stdio(read_end.release());
  auto write = above_stdio(write_end.release());
  if (!read)
    return fail(read.error());
  if (!write)
    return fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// Through the system call: glibc 2.36 declares pidfd_open without C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// The descriptors of both sides: what the child gets on 0, 1, 2 and what the parent keeps.
struct Wiring {
  UniqueFd null_device;
  std::optional<Pipe> input;
  std::optional<Pipe> output;
  std::optional<Pipe> errors;
  std::array<int, 3> child_stdio{-1, -1, -1};
};

ProcessResult<int> null_device(Wiring& wiring) {
  if (!wiring.null_device) {
    auto opened = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!opened)
      return fail(opened.error());
    wiring.null_device = std::move(*opened);
  }
  return wiring.null_device.get();
}

// Opens a pipe into `slot` and returns the end the child uses.
ProcessResult<int> pipe_for_child(std::optional<Pipe>& slot, bool child_reads) {
  auto made = make_pipe();
  if (!made)
    return fail(made.error());
  slot = std::move(*made);
  return child_reads ? slot->read.get() : slot->write.get();
}

ProcessResult<Wiring> wire(const Command& command) {
  Wiring wiring;
  auto input = command.stdin_mode == InputMode::pipe ? pipe_for_child(wiring.input, true)
                                                     : null_device(wiring);
  if (!input)
    return fail(input.error());
  auto output = command.stdout_mode == OutputMode::pipe ? pipe_for_child(wiring.output, false)
                                                        : null_device(wiring);
  if (!output)
    return fail(output.error());
  ProcessResult<int> errors = *output;
  if (command.stderr_mode == ErrorOutputMode::pipe)
    errors = pipe_for_child(wiring.errors, false);
  if (command.stderr_mode == ErrorOutputMode::null)
    errors = null_device(wiring);
  if (!errors)
    return fail(errors.error());
  wiring.child_stdio = {*input, *output, *errors};
  return wiring;
}

int receive_exec_report(int handshake) {
  int child_errno = 0;
  ssize_t received = 0;
  do {
    received = ::recv(handshake, &child_errno, sizeof child_errno, MSG_WAITALL);
  } while (received < 0 && errno == EINTR);
  if (received == 0)
    return 0; // the exec closed the child's end: the program runs
  if (received == static_cast<ssize_t>(sizeof child_errno))
    return child_errno;
  return received < 0 ? errno : EPIPE;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

ProcessResult<LaunchedChild> launch(const Command& command, GroupBook& book) {
  std::string program = command.program.string();
  std::vector<std::string> args = command.args;
  std::optional<std::string> folder;
  if (command.working_folder)
    folder = command.working_folder->string();
  auto environment = command.environment.resolve();
  if (!environment)
    return fail(environment.error());
  bool refused = has_nul(program) || (folder && has_nul(*folder));
  for (const auto& arg : args)
    refused = refused || has_nul(arg);
  if (refused)
    return fail(ProcessError::spawn_failed(EINVAL));
  if (program.empty())
    return fail(ProcessError::spawn_failed(ENOENT));

  std::vector<char*> argv{program.data()};
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : *environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto wiring = wire(command);
  if (!wiring)
    return fail(wiring.error());
  std::array<int, 2> handshake{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handshake.data()) != 0) {
    return fail(ProcessError::spawn_failed(errno));
  }
  UniqueFd parent_end(handshake[0]);
  auto child_end = above_stdio(handshake[1]);
  if (!child_end)
    return fail(child_end.error());

  ChildPlan plan{.program = program.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .working_folder = folder ? folder->c_str() : nullptr,
                 .niceness = command.niceness,
                 .stdio = wiring->child_stdio,
                 .handshake = child_end->get(),
                 .parent = ::getpid()};

  pid_t pid = fork_with_signals_blocked();
  if (pid == 0)
    become_child(plan);
  if (pid < 0)
    return fail(ProcessError::spawn_failed(errno));

  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(pid, pid);
  book.record(pid);
  child_end->reset();
  LaunchedChild launched;
  launched.pid = pid;
  if (wiring->input)
    launched.stdin_pipe = std::move(wiring->input->write);
  if (wiring->output)
    launched.stdout_pipe = std::move(wiring->output->read);
  if (wiring->errors)
    launched.stderr_pipe = std::move(wiring->errors->read);
  wiring->input.reset();
  wiring->output.reset();
  wiring->errors.reset();

  int failure = 0;
  launched.pidfd.reset(open_pidfd(pid));
  if (!launched.pidfd) {
    failure = errno; // closing the handshake unsent makes the child leave without running
  } else if (::send(parent_end.get(), "g", 1, MSG_NOSIGNAL) != 1) {
    failure = errno;
  } else {
    failure = receive_exec_report(parent_end.get());
  }
  if (failure != 0) {
    parent_end.reset();
    book.forget(pid);
    reap(pid);
    return fail(ProcessError::spawn_failed(failure));
  }
  return launched;
}

} // namespace kavro::process::detail
