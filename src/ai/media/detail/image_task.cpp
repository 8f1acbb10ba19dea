/*
 * Maps a scene and provider pair to one JSON record file and moves that record through its last
 * state change. Paths are built only from ids that pass the file-name check, reading yields a
 * record or nothing, and saving replaces the file through the atomic writer. Marking a job
 * consumed chains these steps: resolve the root, build the path, read, parse, test the state,
 * write.
 */
#include "ai/media/detail/image_task.hpp"

#include "ai/records/document_json.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/path_from_text.hpp"

namespace kavro::ai {

std::string image_task_file_name(std::string_view scene_id, std::string_view provider_id) {
  return std::string(scene_id) + "-" + std::string(provider_id) + "-image.json";
}

std::optional<std::filesystem::path> image_task_file(const std::filesystem::path& project_folder,
                                                     std::string_view scene_id,
                                                     std::string_view provider_id) {
  // The ids are tested before they are joined, because the joined name would hide an empty one.
  // With "s1" and "p1" the result ends in ".jobs/s1-p1-image.json".
  if (!fs::is_single_file_name(scene_id) || !fs::is_single_file_name(provider_id))
    return std::nullopt;
  return project_folder / std::string(kImageTasksFolder) /
         image_task_file_name(scene_id, provider_id);
}

std::optional<std::filesystem::path> image_task_path(const std::filesystem::path& projects_root,
                                                     std::string_view project_id,
                                                     std::string_view scene_id,
                                                     std::string_view provider_id) {
  // The project id becomes a folder name, so it is tested here; image_task_file tests the other
  // two.
  if (!fs::is_single_file_name(project_id))
    return std::nullopt;
  return image_task_file(projects_root / std::string(project_id), scene_id, provider_id);
}

std::optional<ImageTask> read_image_task(std::string_view text) {
  auto read = json::read_record<ImageTask>(text);
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

Status save_image_task(const std::filesystem::path& path, const ImageTask& task) {
  // The writer cannot fail on a record: a non-finite number, the only value without a JSON form,
  // is written as null.
  return fs::save_file_atomically(path, write_pretty(task));
}

Status mark_image_task_consumed(std::string_view project_id, std::string_view scene_id,
                                std::string_view provider_id, const ProjectsRoot& projects_root) {
  auto root = projects_root();
  if (!root)
    return std::unexpected(root.error());
  const auto path = image_task_path(*root, project_id, scene_id, provider_id);
  // An id that gives no path is reported with the same message as a file that cannot be read.
  if (!path)
    return fail(kImageTaskUnreadable);
  const auto text = fs::read_whole_file(*path, {.follow_links = true, .regular_only = true});
  if (!text)
    return fail(kImageTaskUnreadable);
  auto task = read_image_task(*text);
  if (!task)
    return fail(kImageTaskInvalid);
  // This is success, not an error, so a repeated call finds the consumed state and returns without
  // writing.
  if (task->state != image_task_state::ready)
    return {};
  task->state = std::string(image_task_state::consumed);
  return save_image_task(*path, *task);
}

} // namespace kavro::ai
