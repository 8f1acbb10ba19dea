#include "core/process/detail/launch.hpp"

#include "core/async/detail/thread_hints.hpp"
#include "core/fs/open_file.hpp"
#include "core/process/detail/clean_fork.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kavro::process::detail {
namespace {

constexpr int kChildFailedStatus = 127;

// Everything the child needs up to its exec, prepared beforehand: the child shares this
// program's memory and may only make async-signal-safe calls, so it allocates nothing and touches
// no lock. It writes back only `error`, which the spawner thread reads once the child has gone on
// to its program (error 0) or left.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;
  int niceness = 0;
  std::array<int, 3> stdio{};
  int inherited = -1;
  pid_t parent = -1;
  GroupBook* book = nullptr;
  volatile int error = 0;
};

[[noreturn]] void leave(ChildPlan& plan, int error_number) {
  plan.error = error_number;
  ::_exit(kChildFailedStatus);
}

int become_child(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  // Handlers of this program (the process tree's own among them) must never run in the child.
  reset_signal_dispositions();
  if (::setpgid(0, 0) != 0)
    leave(plan, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    leave(plan, errno);
  // The parent may have died before the death signal was armed; it would never come then.
  if (::getppid() != plan.parent)
    leave(plan, ESRCH);
  // On record before anything of the program runs.
  plan.book->record(::getpid());

  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0)
      leave(plan, errno);
  }
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0)
    leave(plan, errno);
  if (plan.niceness != 0 && ::setpriority(PRIO_PROCESS, 0, plan.niceness) != 0)
    leave(plan, errno);
  // Nothing this program holds may leak into the child: sockets, the single-instance listener,
  // other children's pipes. Only the standard three remain. They go as the program starts, after
  // the spawner has gone on.
  if (plan.inherited >= 0 && ::fcntl(plan.inherited, F_SETFD, 0) != 0)
    leave(plan, errno);
  if (int failure = close_descriptors_from(3, plan.inherited, Closing::at_exec); failure != 0)
    leave(plan, failure);
  // Up to here the child did the spawner's work with the spawner's short slices, since the
  // spawner waits for it (with a slice of its own length it waited for a CPU that longer work
  // held). Its program runs with the kernel's own: given now, while the child is one thread
  // that starts no other, it reaches every thread the program starts, where a reset after the
  // exec would miss those started before it.
  async::detail::take_default_slices();
  unblock_all_signals();
  ::execve(plan.program, plan.argv, plan.envp);
  leave(plan, errno);
}

// The child's standard descriptors are set with dup2 onto 0, 1 and 2; a source already sitting on
// one of those numbers (this program was started with one closed) would be overwritten first.
ProcessResult<fs::UniqueFd> above_stdio(int fd) {
  if (fd < 0)
    return fail(ProcessError::spawn_failed(errno));
  fs::UniqueFd owned(fd);
  if (fd > 2)
    return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0)
    return fail(ProcessError::spawn_failed(errno));
  return fs::UniqueFd(moved);
}

struct Pipe {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

ProcessResult<Pipe> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0)
    return fail(ProcessError::spawn_failed(errno));
  fs::UniqueFd read_end(ends[0]);
  fs::UniqueFd write_end(ends[1]);
  auto read = above_stdio(read_end.release());
  auto write = above_stdio(write_end.release());
  if (!read)
    return fail(read.error());
  if (!write)
    return fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// The descriptors of both sides: what the child gets on 0, 1, 2 and what the parent keeps.
struct Wiring {
  fs::UniqueFd null_device;
  std::optional<Pipe> input;
  std::optional<Pipe> output;
  std::optional<Pipe> errors;
  std::array<int, 3> child_stdio{-1, -1, -1};
};

ProcessResult<int> null_device(Wiring& wiring) {
  if (!wiring.null_device) {
    auto opened = above_stdio(fs::open_file("/dev/null", O_RDWR).release());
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
  const int inherited = command.inherited_descriptor.value_or(-1);
  if (command.inherited_descriptor && (inherited < 3 || ::fcntl(inherited, F_GETFD) < 0))
    return fail(ProcessError::spawn_failed(EBADF));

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
  ChildPlan plan{.program = program.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .working_folder = folder ? folder->c_str() : nullptr,
                 .niceness = command.niceness,
                 .stdio = wiring->child_stdio,
                 .inherited = inherited,
                 .parent = ::getpid(),
                 .book = &book};

  int pidfd = -1;
  pid_t pid = clone_sharing_memory(become_child, &plan, pidfd);
  int clone_errno = errno;
  if (pid < 0)
    return fail(ProcessError::spawn_failed(clone_errno));

  LaunchedChild launched;
  launched.pid = pid;
  launched.pidfd.reset(pidfd);
  if (int failure = plan.error; failure != 0) {
    book.forget();
    reap(pid);
    return fail(ProcessError::spawn_failed(failure));
  }
  if (wiring->input)
    launched.stdin_pipe = std::move(wiring->input->write);
  if (wiring->output)
    launched.stdout_pipe = std::move(wiring->output->read);
  if (wiring->errors)
    launched.stderr_pipe = std::move(wiring->errors->read);
  return launched;
}

} // namespace kavro::process::detail
