/*
 * Settles two optional parts of the environment at the moment of use: an unset program folder
 * falls back to the shell's own lookup, and an unset importer leaves the file where it is.
 */
#include "ai/studio/service_environment.hpp"

namespace kavro::ai {

std::optional<std::filesystem::path> packaged_ffmpeg(const AiServiceEnvironment& environment) {
  if (!environment.program_folder)
    return shell::packaged_ffmpeg_path();
  return shell::packaged_ffmpeg_in(*environment.program_folder);
}

void import_project_media(const AiServiceEnvironment& environment,
                          const std::filesystem::path& file, const std::string& project_id) {
  if (environment.import_media)
    environment.import_media(file, project_id);
}

} // namespace kavro::ai
