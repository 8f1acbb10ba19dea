#pragma once

#include "core/process/command.hpp"
#include "core/process/output_reader.hpp"
#include "core/process/process_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

namespace kavro::process {

inline constexpr std::size_t kDefaultOutputLimit = 16 * 1024 * 1024;

struct RunOptions {
  // Without one the child may run as long as it likes.
  std::optional<std::chrono::milliseconds> timeout{};
  std::size_t stdout_limit = kDefaultOutputLimit;
  std::size_t stderr_limit = kDefaultOutputLimit;
  OverflowPolicy overflow = OverflowPolicy::truncate;
};

struct Output {
  ExitStatus status;
  CapturedOutput standard_output;
  CapturedOutput standard_error;
};

// Runs the command to its end and collects what it writes to its pipes (a stdin pipe, when the
// command asks for one, is closed at once). Besides `spawn_failed` and `system_error`:
// - `timed_out`: the child outlived `timeout`;
// - `output_too_large`: a stream passed its limit under `OverflowPolicy::fail`;
// - `wait_failed`: the child's exit could not be waited for.
// Either way the child's group was killed. When the result comes back the child has been reaped,
// whatever the outcome.
boost::asio::awaitable<ProcessResult<Output>> run(Command command, RunOptions options = {});

// The same for code outside coroutines (a version probe at start-up): it runs on an event loop of
// its own in the calling thread, and blocks it.
ProcessResult<Output> run_blocking(Command command, RunOptions options = {});

} // namespace kavro::process
