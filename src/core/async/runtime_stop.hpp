#pragma once

// Stopping the process-wide runtime at the end of a process. The runtime is never destroyed
// (threads that outlive main() may still reach it), so nothing joins its threads at exit: every
// main stops it itself before returning, while the process's statics still stand. Left running,
// its threads would meet timers, sockets and tasks of statics that exit is destroying.

#include "core/async/runtime.hpp"

#include <chrono>

namespace kavro::async {

// Shuts the process-wide runtimes down (Runtime::shutdown), each only when it has been started: a
// process that never used them starts nothing. All of them end within one `bound` from the call:
// the tasks of the interactive runtime and of the single-thread ones are aborted first, all at
// once, and those of the shared one once they have ended or the first half of the tasks' part of
// the bound has passed, so that a task stuck on a capture thread leaves the shared runtime's
// tasks the other half to unwind in; then every thread is joined, every hand-over finished and
// every blocking pool stopped and joined together. Tasks spawned later are aborted at once. False
// when a thread or blocking work of any still ran after the bound (see Runtime::shutdown): the
// process must then end without destroying what that work may touch. Never call it from one of the
// runtimes' own threads.
bool stop_default_runtime(std::chrono::milliseconds bound = kShutdownBound);

// Stops the process-wide runtime when it goes out of scope. Every main holds one as its first
// object, so that each of its returns stops the runtime before the process's statics go.
class DefaultRuntimeStop {
public:
  DefaultRuntimeStop() = default;
  DefaultRuntimeStop(const DefaultRuntimeStop&) = delete;
  DefaultRuntimeStop& operator=(const DefaultRuntimeStop&) = delete;
  ~DefaultRuntimeStop() { static_cast<void>(stop_default_runtime()); }
};

} // namespace kavro::async
