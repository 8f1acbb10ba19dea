#pragma once

// How tests start the programs they run beside them: their peers, and the real programs that
// stand in for a peer (Chromium, the desktop program, an adb server). Each child arms its death
// signal between fork and exec and ends at once if its parent is already gone, so it never
// outlives the test. That signal fires when the *thread* that forked the child ends, not the
// process, so every child is forked by one thread that lives as long as the test process; forked
// from a test's short-lived thread (a worker, a pool thread) it would be killed as soon as that
// thread ends. Each child is also told the starter's pid (see peers/die_with_parent.hpp), and
// writes its standard error to a log file of its own, never to the test's: a child that outlived
// its test would keep whoever reads the test's output waiting.

#include "tests/peers/die_with_parent.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kavro::testing {

struct PeerStart {
  std::vector<std::string> argv;
  // "NAME=value" entries; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  // A pipe to the child's standard input (otherwise /dev/null) and one from its standard output
  // (otherwise the log).
  bool input_pipe = false;
  bool output_pipe = false;
  // The child's standard error, appended.
  std::filesystem::path log;
  // A process group of its own, for a program whose helpers are killed with it.
  bool own_group = false;
};

// This process's ends of the pipes asked for (-1 otherwise), its to close.
struct StartedPeer {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// The NUL-ended pointer array that exec takes, into `texts`.
inline std::vector<char*> pointers_of(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace detail {

// The thread that starts every peer of this process. It is never joined: it must outlive every
// peer it started, and it blocks on nothing but its queue.
class PeerStarter {
public:
  static PeerStarter& of_this_process() {
    static std::mutex guard;
    static pid_t owner = -1;
    static PeerStarter* starter = nullptr;
    std::lock_guard lock(guard);
    // A forked child has none of its parent's threads: it needs a starter of its own. The
    // parent's is left as it was (it is not this process's to free).
    if (owner != ::getpid()) {
      starter = new PeerStarter();
      owner = ::getpid();
    }
    return *starter;
  }

  pid_t run(std::function<pid_t()> start) {
    std::packaged_task<pid_t()> task(std::move(start));
    auto started = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return started.get();
  }

private:
  PeerStarter() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> queue_;
};

// Everything the child does from fork to exec. The child of a threaded process may only make
// async-signal-safe calls, so all of it was prepared before the fork; a failure is written to
// `report` as an errno.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const char* log;
  int input = -1;  // dup'ed onto 0, or -1 for /dev/null
  int output = -1; // dup'ed onto 1, or -1 for the log
  int report = -1;
  pid_t parent = -1;
  bool own_group = false;
};

[[noreturn]] inline void leave(const ChildPlan& plan, int error_number) {
  (void)!::write(plan.report, &error_number, sizeof error_number);
  ::_exit(127);
}

[[noreturn]] inline void become_child(const ChildPlan& plan) {
  if (plan.own_group && ::setpgid(0, 0) != 0)
    leave(plan, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    leave(plan, errno);
  // The parent may have died before the signal was armed; it would never come then.
  if (::getppid() != plan.parent)
    leave(plan, ESRCH);
  const int log = ::open(plan.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int input = plan.input >= 0 ? plan.input : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || input < 0)
    leave(plan, errno);
  if (::dup2(input, 0) < 0 || ::dup2(plan.output >= 0 ? plan.output : log, 1) < 0 ||
      ::dup2(log, 2) < 0)
    leave(plan, errno);
  // Whatever this process holds without close-on-exec (the pipes of whoever runs the test among
  // them) stays here; only the report, which closes at the exec, is kept until then.
  ::close_range(3, static_cast<unsigned>(plan.report) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report) + 1, ~0U, 0);
  ::execve(plan.argv[0], plan.argv, plan.envp);
  leave(plan, errno);
}

} // namespace detail

// The last lines of a peer's log, for the message of a failure.
inline std::string log_tail(const std::filesystem::path& log, std::size_t lines = 20) {
  std::ifstream in(log, std::ios::binary);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(std::move(line));
    if (kept.size() > lines)
      kept.pop_front();
  }
  std::string text;
  for (const std::string& line : kept)
    text += "\n  " + line;
  return text.empty() ? "\n  (" + log.string() + " is empty)" : text;
}

// std::runtime_error when the peer could not be started.
inline StartedPeer start_peer(PeerStart start) {
  std::vector<std::string> environment;
  if (start.environment) {
    environment = std::move(*start.environment);
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry)
      environment.emplace_back(*entry);
  }
  const std::string prefix = std::string(peers::kStarterVariable) + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment.push_back(prefix + std::to_string(::getpid()));
  const std::string log = start.log.string();
  auto argv = pointers_of(start.argv);
  auto envp = pointers_of(environment);
  // [0] read end, [1] write end; close-on-exec, so only the child's dup'ed copies cross.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int report[2] = {-1, -1};
  const auto close_all = [&] {
    for (int end : {input[0], input[1], output[0], output[1], report[0], report[1]}) {
      if (end >= 0)
        ::close(end);
    }
  };
  if ((start.input_pipe && ::pipe2(input, O_CLOEXEC) != 0) ||
      (start.output_pipe && ::pipe2(output, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    close_all();
    throw std::runtime_error(start.argv.front() + " did not start: no pipe");
  }
  const detail::ChildPlan plan{.argv = argv.data(),
                               .envp = envp.data(),
                               .log = log.c_str(),
                               .input = input[0],
                               .output = output[1],
                               .report = report[1],
                               .parent = ::getpid(),
                               .own_group = start.own_group};

  int failure = 0;
  const pid_t pid = detail::PeerStarter::of_this_process().run([&]() -> pid_t {
    const pid_t child = ::fork();
    if (child == 0)
      detail::become_child(plan);
    if (child < 0) {
      failure = errno;
      return -1;
    }
    ::close(report[1]);
    report[1] = -1;
    // Nothing comes once the exec has closed the child's end; an errno when a step failed.
    ssize_t got = 0;
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got != sizeof failure)
      return child;
    ::waitpid(child, nullptr, 0);
    return -1;
  });
  if (pid < 0) {
    close_all();
    throw std::runtime_error(start.argv.front() + " did not start: " + std::strerror(failure));
  }
  for (int end : {input[0], output[1], report[0]}) {
    if (end >= 0)
      ::close(end);
  }
  return {.pid = pid, .input = input[1], .output = output[0]};
}

} // namespace kavro::testing
