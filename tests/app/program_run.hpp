#pragma once

// The real kavro executable run as a child of the test, with an environment of the test's own
// and its output in a log file, and the process table questions the desktop tests ask.

#include "tests/support/waiting.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavro::testing {

class ProgramRun {
public:
  ProgramRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment,
             const std::filesystem::path& log);
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  // Kills the program if it still runs.
  ~ProgramRun();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status once the program has ended within `limit` (128 + n for signal n); nothing
  // when it still runs then.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kHang);
  [[nodiscard]] bool running();
  // SIGTERM, then SIGKILL after `limit`; the exit status.
  int terminate(std::chrono::milliseconds limit = kHang);

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end and returns what it wrote to standard output.
std::string capture_output(const std::vector<std::string>& argv);

// Every live (not zombie) process below `pid`.
std::vector<pid_t> live_descendants(pid_t pid);
bool is_alive(pid_t pid);
// The process's command name (/proc/PID/comm), empty when it is gone.
std::string command_name(pid_t pid);

// Makes the test process a child subreaper, so that the program's orphans come back to it.
void become_subreaper();
// Reaps what came back; the live children of the test process that remain.
std::vector<pid_t> reap_and_list_children();

} // namespace kavro::testing
