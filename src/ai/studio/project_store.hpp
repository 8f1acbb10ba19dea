#pragma once

// The project store: one folder per project below `KavroProjects`, named by the project id text
// as given, holding `project.json` and the captions the store derives from the scenes on every
// save, beside the media folders. Saves of one project are serialised by its save lock
// (project_locks.hpp); loading, listing and deleting take none.

#include "ai/records/ai_project.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kInvalidProjectId = "无效的作品 ID";
inline constexpr std::string_view kProjectDamaged = "本地作品内容损坏";
inline constexpr std::string_view kProjectInvalid = "作品内容无效或超出限制";
inline constexpr std::string_view kProjectTooLarge = "作品数据超过 20 MB 限制";
inline constexpr std::string_view kProjectFileDamagedPrefix =
    "本地作品文件损坏，已保留原文件供恢复：";

inline constexpr std::size_t kMaxProjectJsonBytes = 20'971'520;
inline constexpr std::size_t kMaxTitleCharacters = 120;
inline constexpr std::size_t kMaxScenes = 200;

inline constexpr std::string_view kProjectDocument = "project.json";
inline constexpr std::string_view kCaptionsFile = "subtitles/captions.srt";

// Any usual UUID text form (simple, hyphenated, braced, URN), digits in either case.
bool is_uuid_text(std::string_view text);

// The folder of `project_id` (the text unchanged) below the projects folder; only the projects
// folder is created.
Result<std::filesystem::path> project_folder(std::string_view project_id,
                                             const AiServiceEnvironment& environment);

// The stored document. Its own `id` is not compared with the folder here; every read-change-save
// does that (project_locks.hpp).
Result<AiProject> load_project(std::string_view project_id,
                               const AiServiceEnvironment& environment);
// The same from a task on the runtime: on the blocking pool, since the document waits for the
// disk.
boost::asio::awaitable<Result<AiProject>>
load_project_on_pool(std::string project_id, const AiServiceEnvironment& environment);

// The rules a document meets before it is written ("作品内容无效或超出限制").
Status check_project(const AiProject& project);

// Validates, sorts the scenes by `order` (stable), rebuilds the timeline, writes the captions and
// then `project.json`, and hands the project's media to the asset library. The caller holds the
// project's save lock. Never changes `updatedAt`.
Result<AiProject> save_project(AiProject project, const AiServiceEnvironment& environment);

// The scene clips of sorted scenes (visual, voice when there is a voice-over, subtitle).
std::vector<TimelineClip> rebuild_timeline(const std::vector<AiScene>& scenes,
                                           std::string_view aspect_ratio);

// SubRip captions of sorted scenes: a cue for each scene with caption text.
std::string build_srt(const std::vector<AiScene>& scenes);

// Every project with a document, newest `updatedAt` first; one damaged document fails the list
// with its path and is left as it is.
Result<std::vector<AiProject>> list_projects(const AiServiceEnvironment& environment);

// Removes the project's folder with everything in it; a project that is not there is no error.
Status delete_project(std::string_view project_id, const AiServiceEnvironment& environment);

} // namespace kavro::ai
