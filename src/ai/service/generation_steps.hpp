#pragma once

// The steps image and voice-over generation share: the project with its target scene, the
// connection's base URL without trailing "/", the new media file's path and the projects root
// as the asynchronous task path asks for it.

#include "ai/jobs/image_task.hpp"
#include "ai/records/ai_project.hpp"
#include "ai/service/service_environment.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kGenerationSceneMissing = "作品中找不到目标镜头";

// The stored project, when it holds a scene of exactly that id.
Result<AiProject> load_generation_project(std::string_view project_id, std::string_view scene_id,
                                          const AiServiceEnvironment& environment);

// `base_url` with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view base_url);

bool declares_capability(const std::vector<std::string>& capabilities, std::string_view name);

// "<projects root>/<project id>/<folder>/<scene id>-<fresh uuid>.<extension>".
Result<std::filesystem::path> new_scene_media_path(std::string_view project_id,
                                                   std::string_view folder,
                                                   std::string_view scene_id,
                                                   std::string_view extension,
                                                   const AiServiceEnvironment& environment);

// The environment's projects root for the asynchronous task records.
ProjectsRoot generation_projects_root(const AiServiceEnvironment& environment);

} // namespace kavro::ai
