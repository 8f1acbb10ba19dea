#pragma once

// How tests start their peer programs. A child's death signal fires when the *thread* that
// started it ends, not the process, so peers are started from one thread that lives as long as
// the test process; a peer started from a test's short-lived thread (a worker, a pool thread)
// would otherwise be killed as soon as that thread ends. Each peer is told the starter's pid (see
// peers/die_with_parent.hpp) and writes its standard error to a log file of its own, never to the
// test's: a peer that outlived its test would keep whoever reads the test's output waiting.

#include "peers/die_with_parent.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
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
};

// This process's ends of the pipes asked for (-1 otherwise), its to close.
struct StartedPeer {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

// The NUL-ended pointer array that exec and spawn take, into `texts`.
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

} // namespace detail

// Runs `start` (a fork or a spawn, its child's pid its result) on the thread that starts the peers
// of this process, for children that arm their death signal themselves between fork and exec.
inline pid_t start_from_peer_thread(std::function<pid_t()> start) {
  return detail::PeerStarter::of_this_process().run(std::move(start));
}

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
  // [0] read end, [1] write end; close-on-exec, so only the child's dup'ed copies cross.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  const auto close_all = [&] {
    for (int end : {input[0], input[1], output[0], output[1]}) {
      if (end >= 0)
        ::close(end);
    }
  };
  if ((start.input_pipe && ::pipe2(input, O_CLOEXEC) != 0) ||
      (start.output_pipe && ::pipe2(output, O_CLOEXEC) != 0)) {
    close_all();
    throw std::runtime_error(start.argv.front() + " did not start: no pipe");
  }

  int failed = 0;
  const pid_t pid = start_from_peer_thread([&]() -> pid_t {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (start.input_pipe)
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, start.output_pipe ? output[1] : 2, 1);
    // Whatever this process holds without close-on-exec (the pipes of whoever runs the test
    // among them) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto argv = pointers_of(start.argv);
    auto envp = pointers_of(environment);
    pid_t started = -1;
    failed = posix_spawn(&started, argv.front(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? started : -1;
  });
  if (pid < 0) {
    close_all();
    throw std::runtime_error(start.argv.front() + " did not start: " + std::strerror(failed));
  }
  for (int child_end : {input[0], output[1]}) {
    if (child_end >= 0)
      ::close(child_end);
  }
  return {.pid = pid, .input = input[1], .output = output[0]};
}

} // namespace kavro::testing
