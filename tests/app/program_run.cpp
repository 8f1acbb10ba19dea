/*
 * Starts a program as a child process, remembers how it ended, and answers questions about the
 * process tree from /proc. The exit status can be collected from the kernel only once, so running
 * and terminate both go through wait_exit, which stores it, and the destructor reads the stored
 * value to know whether a child is left to kill. The descendant and liveness queries each take a
 * new snapshot of the process table. A run's status has to be taken before reap_and_list_children
 * is called, because that function collects whichever child has ended.
 */
#include "tests/app/program_run.hpp"

#include "tests/support/peer_start.hpp"

#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kavro::testing {
namespace {

// An exit with 101 gives 101, and a death by SIGKILL (9) gives 137. A status that is neither gives
// -1.
int decode_status(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

struct ProcessEntry {
  pid_t parent = 0;
  char state = '?';
};

// The snapshot is not atomic: a process that goes away between the directory listing and the read
// of its stat file is left out.
std::map<pid_t, ProcessEntry> process_table() {
  std::map<pid_t, ProcessEntry> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last ')'. For "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    ProcessEntry process;
    rest >> process.state >> process.parent;
    table[static_cast<pid_t>(std::stol(name))] = process;
  }
  return table;
}

} // namespace

ProgramRun::ProgramRun(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& log) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (const auto& [name, value] : environment)
    envp.push_back(name + "=" + value);
  pid_ = start_peer({.argv = std::move(argv), .environment = std::move(envp), .log = log}).pid;
}

ProgramRun::~ProgramRun() {
  // Once a status is stored the child has been reaped and its pid may belong to another process,
  // so no signal is sent then.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. This comes before the deadline check, so a limit of
    // zero still looks once, which running relies on.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool ProgramRun::running() {
  return !wait_exit(std::chrono::milliseconds(0));
}

int ProgramRun::terminate(std::chrono::milliseconds limit) {
  if (running())
    ::kill(pid_, SIGTERM);
  if (auto status = wait_exit(limit))
    return *status;
  ::kill(pid_, SIGKILL);
  return *wait_exit();
}

std::string capture_output(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = arguments;
  // The pointers are built before the fork, which leaves the child only its descriptors to set up
  // before it becomes the program.
  auto pointers = pointers_of(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got = 0;
  // The read gives 0 only when no write end is open, hence the parent's close of its own. Draining
  // before waitpid keeps a program with much output from blocking on a full pipe.
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output;
}

std::vector<pid_t> live_descendants(pid_t pid) {
  const auto table = process_table();
  std::set<pid_t> found{pid};
  bool grew = true;
  // Passes repeat until one adds nothing, since a child can have a lower pid than its parent. With
  // 900 below `pid` and 50 below 900, the first pass meets 50 too early and adds only 900; the
  // second adds 50.
  while (grew) {
    grew = false;
    for (const auto& [child, entry] : table) {
      if (found.contains(entry.parent) && !found.contains(child)) {
        found.insert(child);
        grew = true;
      }
    }
  }
  std::vector<pid_t> live;
  for (pid_t member : found) {
    const auto entry = table.find(member);
    if (member != pid && entry != table.end() && entry->second.state != 'Z')
      live.push_back(member);
  }
  return live;
}

bool is_alive(pid_t pid) {
  const auto table = process_table();
  const auto entry = table.find(pid);
  return entry != table.end() && entry->second.state != 'Z';
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void become_subreaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<pid_t> reap_and_list_children() {
  // The loop ends on 0 (children remain, none has ended) and on -1 (no children at all).
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return live_descendants(::getpid());
}

} // namespace kavro::testing
