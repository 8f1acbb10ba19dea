#pragma once

// The asset library as one object: its settings (db/library_settings.hpp), the one database
// connection, the table of its running metadata tasks and the tasks' scheduling, and the
// background import queue. The program has one (`asset_library()`); tests build their own over
// folders, runtimes and tools of their own.

#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "core/async/job_table.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::assets {

class MetadataJobs;
class AssetImportQueue;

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
  // The running metadata tasks: the asset id, exactly as scheduled, to the stop of its task.
  async::JobTable metadata_jobs_;
  std::unique_ptr<MetadataJobs> metadata_;
  std::unique_ptr<AssetImportQueue> imports_;
  AssetDbConnection database_;
};

// The process's library, created on first use and never destroyed.
AssetLibrary& asset_library();

// The process's connection: the asset library's.
AssetDbConnection& asset_database();

// Runs `operation(sqlite::Database&)` on the process's one connection (see AssetDbConnection).
template <class Operation> auto with_db(Operation&& operation) {
  return asset_library().database().with_db(std::forward<Operation>(operation));
}

// The process library's metadata scheduling and cancelling (`schedule_asset_metadata`,
// `cancel_asset_metadata`).
void schedule_asset_metadata(std::string_view id);
void cancel_asset_metadata(std::string_view id);

// The process library's import queue (`enqueue_asset_import`), for the AI studio ("AI_CREATOR",
// with the project id) and the video downloader ("VIDEO_DOWNLOAD").
void enqueue_asset_import(std::filesystem::path path, std::string source,
                          std::optional<std::string> source_project_id = std::nullopt);

} // namespace kavro::assets
