#pragma once

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/process_error.hpp"

#include <boost/asio/awaitable.hpp>

namespace kavro::process {

// Starts the command on the process tree's spawner thread (joining the tree on first use) and
// returns once the program runs or could not be started ("No such file or directory" for a
// missing program, the errno of the failed step otherwise).
//
// The blocking form waits for the spawner thread and is for code outside coroutines; coroutines
// use `async_spawn`, which resumes on their own executor.
ProcessResult<Child> spawn(Command command);
boost::asio::awaitable<ProcessResult<Child>> async_spawn(Command command);

} // namespace kavro::process
