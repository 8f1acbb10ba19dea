#pragma once

// Shared by the core/process tests: running coroutines to completion, bounded polling, and
// reading the state of processes from /proc.

#include "core/process/process.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kavro::process::testing {

using namespace std::chrono_literals;

// Runs the coroutine on an event loop of its own until it is done.
template <class T> T complete(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error)
      result = std::move(value);
  });
  context.run();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

using kavro::testing::eventually;
using kavro::testing::kHang;

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), nothing once the process is gone.
// Read with plain system calls: a process reaped between the open and the read makes the read
// fail with ESRCH, which a stream reports by throwing; here it is what it means, a process gone.
inline std::optional<char> process_state(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      if (got < 0)
        text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size())
    return std::nullopt;
  return text[name_end + 2];
}

// Alive: exists and is not a zombie.
inline bool is_alive(pid_t pid) {
  auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

// Reaped: no trace is left, not even a zombie.
inline bool is_gone(pid_t pid) {
  return !process_state(pid);
}

inline bool all_dead(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (is_alive(pid))
      return false;
  }
  return true;
}

inline bool all_gone(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    if (!is_gone(pid))
      return false;
  }
  return true;
}

inline Command shell(const std::string& script, std::initializer_list<std::string> args = {}) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script, "sh"};
  command.args.insert(command.args.end(), args);
  return command;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// Reads `count` lines of the child's stdout (which it takes over).
inline std::vector<pid_t> read_pids(Child& child, int count) {
  return complete([&]() -> boost::asio::awaitable<std::vector<pid_t>> {
    OutputReader reader(co_await boost::asio::this_coro::executor, child.take_stdout());
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
      auto line = co_await reader.read_line(64);
      if (!line || !*line)
        break;
      pids.push_back(std::stoi(**line));
    }
    co_return pids;
  }());
}

// A folder of its own for one test, removed afterwards.
class ScratchFolder {
public:
  ScratchFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("kavro-process-test-" + std::to_string(::getpid()) + "-" + std::to_string(next()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  static int next() {
    static int counter = 0;
    return ++counter;
  }
  std::filesystem::path path_;
};

inline std::vector<pid_t> read_pid_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; file >> pid;)
    pids.push_back(pid);
  return pids;
}

} // namespace kavro::process::testing
