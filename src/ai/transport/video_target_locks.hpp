#pragma once

// The save locks of the video files being written: one async mutex per target path, alive while
// a save of that path holds or awaits it, so that two saves of one target never share its
// working file. Shared by every save of one AI service environment.

#include "core/async/mutex.hpp"
#include "core/poisonable_mutex.hpp"

#include <filesystem>
#include <map>
#include <memory>

namespace kavro::ai {

class VideoTargetLocks {
public:
  // The lock of the target, by its normal form. A table that a failed holder left unusable gives
  // a lock of the caller's own.
  std::shared_ptr<async::Mutex> of(const std::filesystem::path& target);

private:
  Poisonable<std::map<std::filesystem::path, std::weak_ptr<async::Mutex>>> locks_;
};

} // namespace kavro::ai
