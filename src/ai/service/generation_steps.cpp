/*
 * Stateless helpers for a generation run: the scene check comes from the loaded project, and the
 * media path hangs off the projects root, whose failure is passed on unchanged.
 */
#include "ai/service/generation_steps.hpp"

#include "ai/service/data_folders.hpp"
#include "ai/service/project_store.hpp"
#include "core/uuid.hpp"

#include <algorithm>

namespace kavro::ai {

Result<AiProject> load_generation_project(std::string_view project_id, std::string_view scene_id,
                                          const AiServiceEnvironment& environment) {
  auto project = load_project(project_id, environment);
  if (!project)
    return project;
  // A project without scenes ends here too, since none_of holds for an empty list.
  if (std::ranges::none_of(project->scenes,
                           [&](const AiScene& scene) { return scene.id == scene_id; }))
    return fail(std::string(kGenerationSceneMissing));
  return project;
}

std::string_view without_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  return base_url;
}

bool declares_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::ranges::find(capabilities, name) != capabilities.end();
}

Result<std::filesystem::path> new_scene_media_path(std::string_view project_id,
                                                   std::string_view folder,
                                                   std::string_view scene_id,
                                                   std::string_view extension,
                                                   const AiServiceEnvironment& environment) {
  auto root = projects_root_dir(*environment.root_slot);
  if (!root)
    return std::unexpected(std::move(root.error()));
  // The fresh uuid lets one scene gather several files without overwriting an earlier one. Only
  // the projects root has been created here, not the folders below it.
  return *root / std::string(project_id) / std::string(folder) /
         (std::string(scene_id) + "-" + Uuid::new_v4().to_string() + "." + std::string(extension));
}

ProjectsRoot generation_projects_root(const AiServiceEnvironment& environment) {
  // Captures the slot handle rather than the environment, and looks the folder up again on each
  // call.
  return [root_slot = environment.root_slot] { return projects_root_dir(*root_slot); };
}

} // namespace kavro::ai
