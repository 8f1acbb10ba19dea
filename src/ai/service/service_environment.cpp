/*
 * Provides the shared default environment and routes media files to import.
 */
#include "ai/service/service_environment.hpp"

#include "assets/import/import_queue.hpp"

namespace kavro::ai {

const AiServiceEnvironment& process_ai_environment() {
  // Built on first use, once even with concurrent callers.
  static const AiServiceEnvironment environment;
  return environment;
}

void import_project_media(const AiServiceEnvironment& environment,
                          const std::filesystem::path& file, const std::string& project_id) {
  // A callback that is set replaces the import queue entirely.
  if (environment.import_media) {
    environment.import_media(file, project_id);
    return;
  }
  assets::enqueue_asset_import(file, std::string(kAssetSource), project_id);
}

} // namespace kavro::ai
