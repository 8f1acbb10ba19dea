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

// In the copy: every signal back to its default action.
void reset_signal_dispositions();
void unblock_all_signals();

// In the copy: closes every descriptor from `first` up, except `keep`; 0 or the errno.
int close_descriptors_from(int first, int keep);

} // namespace kavro::process::detail
