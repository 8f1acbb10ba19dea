#include "assets/asset_library.hpp"

#include "assets/import/import_queue.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "shell/media_runtime/media_runtime.hpp"
#include "shell/registries.hpp"
#include "shell/shared_diagnostics.hpp"

#include <string>

namespace kavro::assets {

AssetLibrarySettings built_in_asset_library_settings() {
  AssetLibrarySettings settings;
  settings.root_slot = &shell::runtime_root_slot();
  settings.path_policy = &shell::built_in_path_policy();
  settings.runtime = &async::default_runtime();
  settings.media_runtime = [] { return shell::verified_media_runtime(); };
  settings.log = [](std::string_view line) { (void)shell::append_shared_diagnostic(line); };
  settings.clock = &system_clock();
  return settings;
}

AssetLibrary::AssetLibrary(AssetLibrarySettings settings)
    : settings_(std::move(settings)),
      metadata_(std::make_unique<MetadataJobs>(settings_, database_, metadata_jobs_)),
      imports_(std::make_unique<AssetImportQueue>(settings_, database_, *metadata_)),
      database_(AssetDbOptions{settings_.root_slot,
                               [this](const std::string& id) { metadata_->schedule(id); },
                               settings_.log}) {}

AssetLibrary::~AssetLibrary() = default;

AssetLibrary& asset_library() {
  struct Process {
    AssetLibrary library{built_in_asset_library_settings()};
  };
  return shell::process_wide<Process>().library;
}

AssetDbConnection& asset_database() {
  return asset_library().database();
}

void schedule_asset_metadata(std::string_view id) {
  asset_library().metadata().schedule(id);
}

void cancel_asset_metadata(std::string_view id) {
  asset_library().metadata().cancel(id);
}

void enqueue_asset_import(std::filesystem::path path, std::string source,
                          std::optional<std::string> source_project_id) {
  asset_library().imports().enqueue(std::move(path), std::move(source),
                                    std::move(source_project_id));
}

} // namespace kavro::assets
