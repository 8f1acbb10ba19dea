#pragma once

// The asset library's settings: where the runtime root and the path rules come from, the runtime
// its background tasks run on, the media tools, the limits, its log and its clock. The library
// (asset_library.hpp) holds one; its folders are handed the settings they work with.

#include "core/async/runtime.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kavro::assets {

struct AssetLibrarySettings {
  const shell::RuntimeRootSlot* root_slot = nullptr;
  const shell::PathPolicySettings* path_policy = nullptr;
  // Runs the metadata and import tasks; their blocking work goes to its blocking pool.
  async::Runtime* runtime = nullptr;
  // The verified FFmpeg executable; ffprobe is the file "ffprobe" beside it.
  std::function<Result<std::filesystem::path>()> media_runtime;
  // Each ffprobe and FFmpeg run.
  std::chrono::milliseconds tool_time_limit{30000};
  // Where the library's own diagnostic lines go.
  std::function<void(std::string_view line)> log;
  const Clock* clock = nullptr;
};

} // namespace kavro::assets
