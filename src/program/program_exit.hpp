#pragma once

// The order a process that runs the program's commands stops in at its end: the desktop program
// and the headless command runner alike. This is the one place the order is written.
//
// 1. The command lane. The command that runs may take `grace` to finish, since it may wait on a
//    lock that work on the blocking pool holds and that work still runs; the commands queued
//    behind it are dropped unanswered, for whoever asked has gone.
// 2. The runtimes (async::stop_default_runtime), all within one bound however many there are:
//    the interactive one and the single-thread ones that carry the phones' video captures and
//    their viewers' forwarders first, all at once, since their tasks may wait on work of the
//    shared one, which goes last, with a share of the bound of its own whatever the first ones
//    do. Every task is aborted and unwound: phones' captures and control
//    sessions, the device watcher, downloads, AI jobs, transfers. The files' writers (the
//    download state, the adaptation cache, the logs) write what they were handed as their tasks
//    end, and the blocking pools are joined. A thread held by a task that does not end is left
//    behind, like blocking work that outlives the bound.
// 3. The program's parts (program_commands.hpp) are never destroyed: a command or blocking work
//    that outlived its limit in 1 or 2 may still refer to them. A process whose stop left such
//    work behind then ends at once, without tearing down anything else.
// 4. The children the process started go with their process groups (core/process's exit
//    handler).
// The desktop shell closes its window before 1 and frees the web engine's objects after 2.

#include "shell/commands/serial_lane.hpp"

#include <chrono>

namespace kavro::program {

// Steps 1 and 2. True when everything they ran has ended; false when a command or blocking work
// never returned, and the caller must end the process without tearing down what it refers to.
// Never call it from a runtime's thread or from the lane's.
[[nodiscard]] bool stop_program(shell::SerialLane& lane, std::chrono::milliseconds grace);

} // namespace kavro::program
