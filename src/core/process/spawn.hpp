#pragma once

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/process_error.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

namespace kavro::process {

namespace detail {
struct SpawnHoldAccess;
} // namespace detail

// Starts the command on the process tree's spawner thread (joining the tree on first use) and
// returns once the program runs or could not be started ("No such file or directory" for a
// missing program, the errno of the failed step otherwise).
//
// The blocking form waits for the spawner thread and is for code outside coroutines; coroutines
// use `async_spawn`, which resumes on their own executor.
ProcessResult<Child> spawn(Command command);
boost::asio::awaitable<ProcessResult<Child>> async_spawn(Command command);

// Hands the command to the spawner thread and returns at once, keeping no handle: for a child
// started where nothing may wait, such as while a record is dropped. It runs to its end whatever
// its kill-on-drop says, and the tree reaps it; a failure to start it is not reported.
void spawn_unattended(Command command) noexcept;

// While a hold lives, every spawn whose command it matches waits on the spawner as behind a start
// that takes that long, and goes on once the hold is dropped; other spawns start as ever. How a
// test shows that a caller never waits for a child's start on a thread that other work needs.
class SpawnHold {
public:
  explicit SpawnHold(std::function<bool(const Command&)> matches);
  SpawnHold(const SpawnHold&) = delete;
  SpawnHold& operator=(const SpawnHold&) = delete;
  ~SpawnHold();

  // The spawns it has held back so far.
  [[nodiscard]] std::size_t held() const { return held_.load(); }

private:
  friend struct detail::SpawnHoldAccess;

  std::function<bool(const Command&)> matches_;
  std::atomic<std::size_t> held_{0};
};

} // namespace kavro::process
