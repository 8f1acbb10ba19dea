#pragma once

#include "core/fs/unique_fd.hpp"
#include "core/process/process_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace kavro::process {

namespace detail {
struct ChildAccess;
}

// A started child process, the leader of its own process group.
//
// Dropping the handle kills the group (SIGKILL) when the command asked for that, and reaps the
// child. Waiting does not reap: the ended child keeps its number, and with it the group's, until
// the handle is dropped, so a late kill of the group can never reach an unrelated process that
// was given the same number.
class Child {
public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { drop(); }

  [[nodiscard]] bool valid() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // This program's ends of the pipes the command asked for (an invalid fd otherwise). Each can
  // be taken once; closing the stdin end gives the child end of file.
  fs::UniqueFd take_stdin() { return std::move(stdin_); }
  fs::UniqueFd take_stdout() { return std::move(stdout_); }
  fs::UniqueFd take_stderr() { return std::move(stderr_); }

  // Nothing while the child runs.
  ProcessResult<std::optional<ExitStatus>> try_wait() const;
  // Blocks until the child ends or `limit` has passed, whichever comes first (nothing while it
  // still runs); the end is seen at once, not at the next look. For threads that must also look
  // at something else now and then, such as a cancel flag.
  ProcessResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit) const;
  // Blocks until the child ends; for code outside coroutines (or on the blocking pool).
  ProcessResult<ExitStatus> wait() const;
  // Suspends until the child ends; cancellable.
  boost::asio::awaitable<ProcessResult<ExitStatus>> async_wait() const;
  // SIGKILL to the child's whole group. A child that has already ended is not an error.
  ProcessResult<void> kill() const;

private:
  friend struct detail::ChildAccess;

  void drop() noexcept;

  pid_t pid_ = -1;
  fs::UniqueFd pidfd_;
  fs::UniqueFd stdin_;
  fs::UniqueFd stdout_;
  fs::UniqueFd stderr_;
  bool kill_on_drop_ = true;
};

} // namespace kavro::process
