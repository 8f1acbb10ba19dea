#pragma once

// The asset library as one object: its settings (db/library_settings.hpp), the one database
// connection, the table of its running metadata tasks and the tasks' scheduling, and the
// background import queue. The program builds one and hands it to whoever uses it; tests build
// their own over folders, runtimes and tools of their own.

#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "core/async/job_table.hpp"

#include <memory>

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

} // namespace kavro::assets
