#include "ai/studio/service_environment.hpp"

#include "assets/asset_library.hpp"

#include <system_error>

namespace kavro::ai {

const AiServiceEnvironment& process_ai_environment() {
  static const AiServiceEnvironment environment;
  return environment;
}

std::optional<std::filesystem::path> packaged_ffmpeg(const AiServiceEnvironment& environment) {
  if (!environment.program_folder)
    return shell::packaged_ffmpeg_path();
  const std::filesystem::path ffmpeg = *environment.program_folder / "vendor/ffmpeg/ffmpeg";
  std::error_code error;
  if (!std::filesystem::is_regular_file(ffmpeg, error))
    return std::nullopt;
  return ffmpeg;
}

void import_project_media(const AiServiceEnvironment& environment,
                          const std::filesystem::path& file, const std::string& project_id) {
  if (environment.import_media) {
    environment.import_media(file, project_id);
    return;
  }
  assets::enqueue_asset_import(file, std::string(kAssetSource), project_id);
}

} // namespace kavro::ai
