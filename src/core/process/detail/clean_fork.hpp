#pragma once

// Internal to core/process: forking a copy of this (threaded) program that runs none of its
// signal handlers and holds none of its descriptors. Everything here is async-signal-safe where
// it runs in the copy.

#include <sys/types.h>

namespace kavro::process::detail {

// fork() with every signal blocked across it, so no handler of this program can run in the copy
// before it has reset them. The parent's mask is restored; the copy keeps everything blocked
// (it unblocks with `unblock_all_signals` when ready). On failure errno tells why.
pid_t fork_with_signals_blocked();

// Runs `body(argument)` in a new child that shares this program's memory (not its descriptors nor
// its signal actions) until it executes a program or leaves, with every signal blocked as above;
// the calling thread waits until then. Unlike a fork, nothing of this program's memory is copied,
// which is most of the cost of starting a child from a large, threaded program. `body` may make
// async-signal-safe calls only, must never return, and every change it makes to memory is seen by
// the caller. `pidfd` receives a descriptor of the child. On failure -1, and errno tells why.
pid_t clone_sharing_memory(int (*body)(void*), void* argument, int& pidfd);

// In the copy: every signal back to its default action.
void reset_signal_dispositions();
void unblock_all_signals();

// When the copy lets go of the descriptors it holds: `now`, or `at_exec`, as it executes its
// program (which leaves them out of the time its starter waits for it), and at once where the
// kernel knows no such marking (before Linux 5.11).
enum class Closing { now, at_exec };

// In the copy: closes every descriptor from `first` up, except `keep` (none when it lies below
// `first`); 0 or the errno.
int close_descriptors_from(int first, int keep, Closing when = Closing::now);

} // namespace kavro::process::detail
