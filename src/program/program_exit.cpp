/*
 * Stops the lane first, then the runtimes even when the lane outlived its grace; true needs both
 * ended.
 */
#include "program/program_exit.hpp"

#include "core/async/runtime_stop.hpp"

namespace kavro::program {

bool stop_program(shell::SerialLane& lane, std::chrono::milliseconds grace) {
  const bool lane_ended = lane.stop_within(grace);
  const bool runtimes_ended = async::stop_default_runtime();
  return lane_ended && runtimes_ended;
}

} // namespace kavro::program
