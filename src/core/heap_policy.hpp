#pragma once

// How the process's allocator (glibc's malloc) keeps what the program frees, so that work that
// comes and goes (a viewer's session: a pipeline, its streaming threads, their buffers) costs the
// process what it holds while it runs, not more after every time.
//
// Left to itself, glibc keeps far more: every thread that allocates gets an arena of its own, up
// to eight per core, and what a thread freed stays in its arena for whichever thread the arena
// is given to next; and once a block of some size has been freed, glibc serves every later block
// up to that size from the arenas and keeps up to twice that size free at the top of each of them
// (the media stack frees arrays of 2 MiB with each peer: 4 MiB could stay in every arena).
//
// Two caches of freed blocks sit in front of the arenas as well, and neither gives back what it
// holds: glibc's cache in every thread, and the slice allocator of GLib (before 2.76), whose
// caches a thread hands to a shared store when it ends. Every session's threads leave blocks from
// all over the arenas in both, which keeps the pages around them resident: with the caches, a
// host's memory grew by some 4 MB over 30 sessions of a viewer, without them by 1.5 MB. Both are
// set only from the environment, once, before main runs (glibc's when the program is executed,
// GLib's when the library is loaded), so the policy sets them and executes the program again.

#include <cstddef>

namespace kavro {

// At most this many arenas, whatever the number of threads: what the threads of one session
// leave free is what the threads of the next are given.
inline constexpr int kHeapArenas = 8;
// Blocks from this size up are mapped on their own and unmapped when freed, and free memory
// beyond this size at the top of an arena goes back to the system: glibc's defaults, held fixed.
inline constexpr std::size_t kHeapReturnBytes = 128 * 1024;

// Applies the policy. The first thing main does, with main's own `argv`, before the process
// starts any thread or reads its environment: a process whose environment does not yet set the
// two caches adds their settings to it and executes itself again (/proc/self/exe, the same
// arguments), and does not return; a setting already there is kept as it stands, and the
// processes the program starts inherit the settings. If the program cannot be executed again it
// goes on with the caches.
void apply_heap_policy(char** argv);

// Gives every whole page the allocator holds free, in every arena, back to the system: for after
// work that freed much at once. By itself glibc gives back only what is free at the top of an
// arena; pages freed between blocks still in use stay resident. Takes each arena's lock in turn
// while it goes through that arena's free blocks.
void return_free_heap_pages();

} // namespace kavro
