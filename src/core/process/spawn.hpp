#pragma once

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "core/process/process_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace kavro::process {

// Starts the command on the process tree's spawner thread (joining the tree on first use) and
// returns once the program runs or could not be started ("No such file or directory" for a
// missing program, the errno of the failed step otherwise).
//
// The blocking form waits for the spawner thread and is for code outside coroutines; coroutines
// use `async_spawn`, which resumes on their own executor.
ProcessResult<Child> spawn(Command command);
boost::asio::awaitable<ProcessResult<Child>> async_spawn(Command command);

// Hands the command to the spawner thread and returns at once, keeping no handle: for a child
// started where nothing may wait, such as while a record is dropped. It runs until it ends or
// `limit` has passed since its start, when its whole group is killed (SIGKILL), whatever its
// kill-on-drop says; the tree reaps it, and its place on the bounded record of groups is free
// again either way, so children that hang cannot use up the record. A failure to start it is not
// reported.
void spawn_unattended(Command command, std::chrono::milliseconds limit) noexcept;

} // namespace kavro::process
