/*
 * Hands saves of one path a shared mutex, kept by weak references so that idle ones vanish.
 */
#include "ai/transport/video_target_locks.hpp"

namespace kavro::ai {

std::shared_ptr<async::Mutex> VideoTargetLocks::of(const std::filesystem::path& target) {
  auto table = locks_.lock();
  if (!table)
    return std::make_shared<async::Mutex>();
  auto& slot = (**table)[target.lexically_normal()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<async::Mutex>();
    slot = held;
  }
  // Runs while held is alive, so the slot just looked up survives the sweep.
  std::erase_if(**table, [](const auto& entry) { return entry.second.expired(); });
  return held;
}

} // namespace kavro::ai
