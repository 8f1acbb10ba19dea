#pragma once

// The on-disk record of one asynchronous image or voice-over job at a provider reached through a
// user-defined task mapping: written before the paid submit goes out, so that a job is never
// submitted twice and can be resumed after a restart. One file per scene and provider connection
// in the project's ".jobs" folder.

#include "ai/records/generic_video_config.hpp"
#include "ai/records/video_task.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

namespace image_task_state {
// Written before the submit request; a record left so means nobody knows whether the provider
// accepted (and charged for) the task.
inline constexpr std::string_view submitting = "SUBMITTING";
inline constexpr std::string_view processing = "PROCESSING";
inline constexpr std::string_view ready = "READY";
inline constexpr std::string_view failed = "FAILED";
inline constexpr std::string_view cancelled = "CANCELLED";
// A READY result stored in the project; the record stays as a closed job.
inline constexpr std::string_view consumed = "CONSUMED";
} // namespace image_task_state

struct ImageTask {
  std::string job_id;
  // The request fingerprint (compact JSON) the job was submitted with.
  std::string input;
  std::string state;
  std::optional<VideoTicket> ticket;
  // The mapping the task was submitted with; its poll interval and time limit hold for the job.
  GenericVideoConfig config;
  std::optional<std::string> asset_path;

  friend bool operator==(const ImageTask&, const ImageTask&) = default;

  using I = ImageTask;
  // `ticket` may be left out of the object form but has its element in the array form;
  // `assetPath` may be left out of both.
  static constexpr auto json_record =
      json::record("struct ImageTask", json::field("jobId", &I::job_id),
                   json::field("input", &I::input), json::field("state", &I::state),
                   json::field("ticket", &I::ticket), json::field("config", &I::config),
                   json::optional_field("assetPath", &I::asset_path))
          .signed_exponents_in_messages();
};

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

// The projects root (`projects_root_dir` of the AI service, or a test's folder).
using ProjectsRoot = std::function<Result<std::filesystem::path>()>;
ProjectsRoot service_projects_root();

// READY becomes CONSUMED, written back; any other state leaves the file untouched.
Status mark_image_task_consumed(std::string_view project_id, std::string_view scene_id,
                                std::string_view provider_id,
                                const ProjectsRoot& projects_root = service_projects_root());

} // namespace kavro::ai
