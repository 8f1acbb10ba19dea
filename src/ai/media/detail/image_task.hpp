#pragma once

// Where the record of one asynchronous image or voice-over job (records/image_task_record) lies,
// and how it is read and written: one file per scene and provider connection in the project's
// ".jobs" folder.

#include "ai/records/image_task_record.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kImageTasksFolder = ".jobs";
inline constexpr std::string_view kImageTaskUnreadable = "无法读取图片任务";
inline constexpr std::string_view kImageTaskInvalid = "图片任务记录无效";

// "<scene id>-<provider id>-image.json", for image and voice-over jobs alike.
std::string image_task_file_name(std::string_view scene_id, std::string_view provider_id);

// The record's path in the project's ".jobs" folder; none when an id would not stay one file-name
// component (empty, ".", "..", a slash or a NUL byte), so no id can name a file outside it.
std::optional<std::filesystem::path> image_task_file(const std::filesystem::path& project_folder,
                                                     std::string_view scene_id,
                                                     std::string_view provider_id);

// The record's path in the project's folder below the projects root; none when an id would not
// stay one file-name component (empty, ".", "..", a slash or a NUL byte), so that no id can name
// a file outside the project's ".jobs" folder.
std::optional<std::filesystem::path> image_task_path(const std::filesystem::path& projects_root,
                                                     std::string_view project_id,
                                                     std::string_view scene_id,
                                                     std::string_view provider_id);

// The record in either form (object or array), with the core reader's rules: duplicate keys
// refused, 128 levels of nesting at most, nothing but white space after it. A bad record is none;
// each caller says it in its own words.
std::optional<ImageTask> read_image_task(std::string_view text);

// Pretty JSON, every key written, through the atomic save (its message on failure; the previous
// file stays as it was).
Status save_image_task(const std::filesystem::path& path, const ImageTask& task);

// The projects root (`projects_root_dir` of the environment's runtime root, or a test's folder).
using ProjectsRoot = std::function<Result<std::filesystem::path>()>;

// READY becomes CONSUMED, written back; any other state leaves the file untouched.
Status mark_image_task_consumed(std::string_view project_id, std::string_view scene_id,
                                std::string_view provider_id, const ProjectsRoot& projects_root);

} // namespace kavro::ai
