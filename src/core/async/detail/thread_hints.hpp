#pragma once

// What a runtime's thread tells the kernel about itself as it starts.

#include <chrono>
#include <sys/types.h>

namespace kavro::async::detail {

// Names the calling thread as ps, top -H, gdb and perf show it (the kernel keeps 15 characters).
void name_this_thread(const char* name);

// Asks the scheduler for the shortest slice of its fair class for the calling thread, so that
// when it wakes on a CPU where longer work runs (a download's chunk handling) it preempts that
// work at once instead of waiting out the other's slice. Linux 6.12 and later honour it; earlier
// kernels ignore it, and a refusal changes nothing, so it reports nothing. What the thread starts
// afterwards inherits the hint (see take_default_slices).
void ask_for_short_slices();

// Gives the calling thread the kernel's default slice again, whatever hint it inherited; its nice
// value stays as it is. Two system calls, safe in a forked copy and in a child that shares this
// program's memory up to its exec; a refusal changes nothing.
void take_default_slices() noexcept;

// Called with each request of the two calls above, on the asking thread (in a forked copy too,
// so it must be async-signal-safe): the thread or process the request is for (never 0) and the
// slice asked for (zero: the kernel's base slice). For tests, since a kernel before Linux 6.12
// keeps no slice that could be read back; null stops the watching.
using SliceRequestWatcher = void (*)(pid_t id, std::chrono::nanoseconds slice) noexcept;
void watch_slice_requests(SliceRequestWatcher watcher) noexcept;

// The slice the scheduler gives the calling thread; zero where the kernel does not say (before
// Linux 6.12, which had no slice per thread).
std::chrono::nanoseconds this_thread_slice();
// The same of thread or process `id` of this machine.
std::chrono::nanoseconds slice_of(pid_t id);

} // namespace kavro::async::detail
