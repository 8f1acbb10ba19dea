#pragma once

// The asset library as one object: its settings (where the runtime root and the path rules come
// from, the runtime its background tasks run on, the media tools, the limits), the one database
// connection, the metadata jobs and the background import queue. The program has one
// (`asset_library()`); tests build their own over folders, runtimes and tools of their own.

#include "assets/db/asset_database.hpp"
#include "core/async/runtime.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "shell/path_policy.hpp"
#include "shell/runtime_root.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace kavro::assets {

class MetadataJobs;
class AssetImportQueue;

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

// The program's settings: the process's runtime root and path rules, the default runtime, the
// verified media runtime and the shared diagnostics log.
AssetLibrarySettings built_in_asset_library_settings();

class AssetLibrary {
public:
  explicit AssetLibrary(AssetLibrarySettings settings);
  AssetLibrary(const AssetLibrary&) = delete;
  AssetLibrary& operator=(const AssetLibrary&) = delete;
  ~AssetLibrary();

  const AssetLibrarySettings& settings() const { return settings_; }
  AssetDbConnection& database() { return database_; }
  MetadataJobs& metadata() { return *metadata_; }
  AssetImportQueue& imports() { return *imports_; }

private:
  AssetLibrarySettings settings_;
  std::unique_ptr<MetadataJobs> metadata_;
  std::unique_ptr<AssetImportQueue> imports_;
  AssetDbConnection database_;
};

// The process's library, created on first use and never destroyed.
AssetLibrary& asset_library();

// Runs `operation(sqlite::Database&)` on the process's one connection (see AssetDbConnection).
template <class Operation> auto with_db(Operation&& operation) {
  return asset_library().database().with_db(std::forward<Operation>(operation));
}

} // namespace kavro::assets
