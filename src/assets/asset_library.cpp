/*
 * Fills in the program-wide settings and wires the library's parts together: the database hands
 * asset ids to the metadata jobs, which are built over the same database and settings.
 */
#include "assets/asset_library.hpp"

#include "assets/import/import_queue.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "shell/media_runtime/media_runtime.hpp"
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

// The database callback captures this, so the library must stay at its address; the deleted copy
// operations see to that.
AssetLibrary::AssetLibrary(AssetLibrarySettings settings)
    : settings_(std::move(settings)),
      metadata_(std::make_unique<MetadataJobs>(settings_, database_, metadata_jobs_)),
      imports_(std::make_unique<AssetImportQueue>(settings_, database_, *metadata_)),
      database_(AssetDbOptions{settings_.root_slot,
                               [this](const std::string& id) { metadata_->schedule(id); },
                               settings_.log}) {}

// Defined here, where the forward-declared MetadataJobs and AssetImportQueue are complete, as
// unique_ptr needs in order to delete them.
AssetLibrary::~AssetLibrary() = default;

} // namespace kavro::assets
