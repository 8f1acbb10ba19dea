#pragma once

#include <functional>

namespace kavro::webrtc {

// Runs `work` (stopping and freeing a pipeline) on one thread of its own: stopping waits for the
// pipeline's streaming threads, so it may run neither on one of them nor on a runtime thread.
// Work runs in the order it was handed over; after each, the pages the heap holds free go back
// to the system.
void reap(std::function<void()> work);

} // namespace kavro::webrtc
