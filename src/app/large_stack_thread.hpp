#pragma once

// Runs work on a thread with a stack of a given size and waits for it. The application context
// is large, and the main thread's stack is not ours to size.

#include <cstddef>
#include <functional>

namespace kavro::app {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// False when the thread could not be started (nothing ran).
[[nodiscard]] bool run_on_large_stack(const std::function<void()>& work,
                                      std::size_t stack_size = kContextStackSize);

} // namespace kavro::app
