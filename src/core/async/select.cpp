/*
 * Picks a random index below `count`, which must be at least 1, from a per-thread engine, without
 * locking.
 */
#include "core/async/select.hpp"

#include <random>

namespace kavro::async::detail {

std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand engine(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

} // namespace kavro::async::detail
