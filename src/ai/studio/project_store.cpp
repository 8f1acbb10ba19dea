/*
 * Stores each project as a folder named by its id, holding the JSON document, a captions file and
 * media subfolders. A save checks the project, sorts its scenes, derives the timeline and captions
 * from them, writes both files and then hands the media over for import. Loading and deleting
 * check the id before it becomes a path, and listing reads the document of every folder that has
 * one. Nothing here takes the project's save lock, so callers that change a project have to
 * arrange that themselves.
 */
#include "ai/studio/project_store.hpp"

#include "ai/studio/data_folders.hpp"
#include "core/async/runtime.hpp"
#include "core/errno_text.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/folder_listing.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 5> kProjectFolders = {
    "assets/images", "assets/audio", "assets/videos", "subtitles", "renders"};
constexpr std::array<std::string_view, 3> kAspectRatios = {"1:1", "9:16", "16:9"};
constexpr std::uint32_t kMinRequestedDuration = 5;
constexpr std::uint32_t kMaxRequestedDuration = 300;
constexpr std::uint32_t kSecondsCeiling = std::numeric_limits<std::uint32_t>::max();

// A scene with no duration counts as one second, so that no clip or cue is empty. The timeline,
// captions and music length all measure scenes through this, which keeps them in step.
std::uint32_t scene_length(const AiScene& scene) {
  return scene.duration_seconds == 0 ? 1 : scene.duration_seconds;
}

// Sums of scene lengths stop at the largest 32-bit value instead of wrapping.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compares against the room left, since `a + b` could already have wrapped. With a = 4294967290
  // the room is 5, so adding 10 gives 4294967295.
  return b > kSecondsCeiling - a ? kSecondsCeiling : a + b;
}

std::string srt_time(std::uint32_t seconds) {
  const auto two = [](std::uint32_t value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
  };
  // 3725 seconds give "01:02:05,000". Hours are not wrapped and take more than two digits from 100
  // on.
  return two(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60) + ",000";
}

std::string caption_line(std::string_view subtitle) {
  std::string line;
  // Keeps a caption on one line, as a blank line would end the cue in SRT: "a\r\nb" becomes "a b",
  // the carriage return dropped and the line feed turned into a space.
  for (const char c : text::trim(subtitle)) {
    if (c == '\r')
      continue;
    line.push_back(c == '\n' ? ' ' : c);
  }
  return line;
}

// A stored path that names a regular file (through a link too).
std::optional<stdfs::path> regular_file_followed(const std::optional<fs::PathText>& stored) {
  const auto path = stored ? stored->path() : std::nullopt;
  std::error_code error;
  // An unset path, an unusable one and a file that is gone all end as "nothing", so the import
  // skips them quietly.
  if (!path || !stdfs::is_regular_file(*path, error))
    return std::nullopt;
  return path;
}

void import_saved_media(const AiProject& project, const stdfs::path& folder,
                        const AiServiceEnvironment& environment) {
  auto hand_over = [&](const std::optional<fs::PathText>& stored) {
    if (const auto file = regular_file_followed(stored))
      import_project_media(environment, *file, project.id);
  };
  for (const AiScene& scene : project.scenes) {
    hand_over(scene.image_path);
    hand_over(scene.video_path);
    hand_over(scene.audio_path);
  }
  hand_over(project.final_video_path);
  const stdfs::path captions = folder / kCaptionsFile;
  std::error_code error;
  // The last `!error` matters: on failure `file_size` returns the largest value, which would pass
  // the test for more than zero. An empty captions file, as left by a project without subtitles,
  // is not imported.
  if (stdfs::is_regular_file(captions, error) && stdfs::file_size(captions, error) > 0 && !error)
    import_project_media(environment, captions, project.id);
}

bool music_is_finite(const std::optional<MusicSettings>& music) {
  // A float past the 32-bit range reads as an infinity and is written as null, after which the
  // document no longer loads.
  return !music || (std::isfinite(music->volume) && std::isfinite(music->trim_start_seconds) &&
                    std::isfinite(music->fade_seconds));
}

} // namespace

bool is_uuid_text(std::string_view text) {
  return static_cast<bool>(Uuid::parse(text));
}

Result<stdfs::path> project_folder(std::string_view project_id,
                                   const AiServiceEnvironment& environment) {
  auto root = projects_root_dir(*environment.root_slot);
  if (!root)
    return root;
  // The id is joined as it stands. The load, save and delete in this store make sure it is a UUID
  // first, which keeps separators and ".." out of the path.
  return *root / stdfs::path(std::string(project_id));
}

// Does not compare the document's own `id` with the one asked for; `edit_project_locked` does that
// before it saves.
Result<AiProject> load_project(std::string_view project_id,
                               const AiServiceEnvironment& environment) {
  if (!is_uuid_text(project_id))
    return fail(kInvalidProjectId);
  auto folder = project_folder(project_id, environment);
  if (!folder)
    return fail(std::move(folder.error()));
  auto bytes =
      fs::read_whole_file(*folder / kProjectDocument, {.follow_links = true, .never_block = true});
  if (!bytes)
    return fail(std::move(bytes.error()));
  auto project = read_ai_project_from_text(*bytes);
  if (!project)
    return fail(kProjectDamaged);
  return project;
}

boost::asio::awaitable<Result<AiProject>>
load_project_on_pool(std::string project_id, const AiServiceEnvironment& environment) {
  // The lambda borrows `project_id` from the coroutine's frame, which lives until the pool is
  // done. The environment is only referenced and must outlive the call.
  co_return co_await async::run_blocking([&] { return load_project(project_id, environment); });
}

Status check_project(const AiProject& project) {
  // The title is measured in Unicode scalars, not bytes, and the requested duration may be 5 to
  // 300 seconds, both ends included. The UUID test also guards the folder path that a save builds
  // from this id.
  const bool valid =
      is_uuid_text(project.id) && !text::is_blank(project.title) &&
      text::scalar_count(project.title) <= kMaxTitleCharacters &&
      project.scenes.size() <= kMaxScenes && project.requested_duration >= kMinRequestedDuration &&
      project.requested_duration <= kMaxRequestedDuration &&
      std::ranges::find(kAspectRatios, project.aspect_ratio) != kAspectRatios.end() &&
      music_is_finite(project.music);
  if (!valid)
    return fail(kProjectInvalid);
  return {};
}

// Lays the scenes end to end in the order given, so the caller sorts them first. Lengths of 5, 0
// and 8 seconds start at 0, 5 and 6, the zero counting as one second.
std::vector<TimelineClip> rebuild_timeline(const std::vector<AiScene>& scenes,
                                           std::string_view aspect_ratio) {
  std::vector<TimelineClip> clips;
  std::uint32_t start = 0;
  const std::string ratio(aspect_ratio);
  for (const AiScene& scene : scenes) {
    const std::uint32_t length = scene_length(scene);
    auto clip = [&](std::string_view track, std::string source) {
      clips.push_back(TimelineClip{std::string(track) + ":" + scene.id, scene.id,
                                   std::string(track), start, length, std::move(source), ratio});
    };
    const auto& visual = scene.visual_type == "video" ? scene.video_path : scene.image_path;
    // The visual clip is added even without a file, with an empty source, so the scene keeps its
    // place; a voice clip appears only when there is audio.
    clip("visual", visual ? visual->text() : "");
    if (scene.audio_path)
      clip("voice", scene.audio_path->text());
    clip("subtitle", scene.subtitle);
    start = saturating_add(start, length);
  }
  return clips;
}

std::string build_srt(const std::vector<AiScene>& scenes) {
  std::string srt;
  std::uint32_t cue = 1;
  std::uint32_t start = 0;
  for (const AiScene& scene : scenes) {
    const std::uint32_t length = scene_length(scene);
    // A blank subtitle uses up time but no cue number: after a silent scene of 5 seconds, a
    // 3-second scene with text becomes cue 1, from 00:00:05,000 to 00:00:08,000.
    if (!text::is_blank(scene.subtitle)) {
      // The cue's end saturates like the running start, so that it never comes before its start.
      srt += std::to_string(cue) + "\n" + srt_time(start) + " --> " +
             srt_time(saturating_add(start, length)) + "\n" + caption_line(scene.subtitle) + "\n\n";
      ++cue;
    }
    start = saturating_add(start, length);
  }
  return srt;
}

Result<AiProject> save_project(AiProject project, const AiServiceEnvironment& environment) {
  if (auto checked = check_project(project); !checked)
    return fail(std::move(checked.error()));
  // Must come before the timeline and captions, which add up start times in vector order. Scenes
  // with equal `order` keep their relative places.
  std::ranges::stable_sort(project.scenes, {}, &AiScene::order);
  project.timeline = rebuild_timeline(project.scenes, project.aspect_ratio);
  // One music clip spans the sum of all scene lengths and belongs to no scene, hence the empty
  // scene id. It is added anew on each save because the timeline was just rebuilt.
  if (project.music) {
    std::uint32_t total = 0;
    for (const AiScene& scene : project.scenes)
      total = saturating_add(total, scene_length(scene));
    project.timeline.push_back(TimelineClip{"music:local", "", "music", 0, total,
                                            project.music->path.text(), project.aspect_ratio});
  }
  const std::string json = write_ai_project_pretty(project);
  // Measured before any folder is made, so a project that is too large leaves the disk untouched.
  if (json.size() > kMaxProjectJsonBytes)
    return fail(kProjectTooLarge);

  auto folder = project_folder(project.id, environment);
  if (!folder)
    return fail(std::move(folder.error()));
  std::error_code error;
  // Folders that already exist are no error, so first and later saves take the same path.
  stdfs::create_directories(*folder, error);
  if (error)
    return fail(error.message());
  for (std::string_view sub : kProjectFolders) {
    stdfs::create_directories(*folder / sub, error);
    if (error)
      return fail(error.message());
  }
  // Written ahead of the document, so a failure here leaves the stored project as it was.
  if (auto saved = fs::save_file_atomically(*folder / kCaptionsFile, build_srt(project.scenes));
      !saved)
    return fail(std::move(saved.error()));
  if (auto saved = fs::save_file_atomically(*folder / kProjectDocument, json); !saved)
    return fail(std::move(saved.error()));
  // Comes last, so that media is handed over only for a project whose document has been saved.
  import_saved_media(project, *folder, environment);
  return project;
}

Result<std::vector<AiProject>> list_projects(const AiServiceEnvironment& environment) {
  auto root = projects_root_dir(*environment.root_slot);
  if (!root)
    return fail(std::move(root.error()));
  fs::FolderListing entries(*root);
  if (!entries)
    return fail(errno_text(entries.error()));
  std::vector<AiProject> projects;
  while (const auto entry = entries.next()) {
    const stdfs::path document = *root / entry->name / kProjectDocument;
    std::error_code ignored;
    // Entries without a document, such as stray files or half-made folders, are skipped. A
    // document that exists but cannot be read or parsed fails the whole listing instead.
    if (!stdfs::is_regular_file(document, ignored))
      continue;
    auto bytes = fs::read_whole_file(document, {.follow_links = true, .never_block = true});
    if (!bytes)
      return fail(std::move(bytes.error()));
    auto project = read_ai_project_from_text(*bytes);
    if (!project)
      return fail(std::string(kProjectFileDamagedPrefix) + document.string());
    projects.push_back(std::move(*project));
  }
  // The loop also ends when reading the folder fails, so this tells a complete listing from one
  // cut short.
  if (entries.error() != 0)
    return fail(errno_text(entries.error()));
  // Greatest `updated_at` first; projects with equal stamps keep the order in which the folder
  // listed them.
  std::ranges::stable_sort(projects, std::ranges::greater{}, &AiProject::updated_at);
  return projects;
}

Status delete_project(std::string_view project_id, const AiServiceEnvironment& environment) {
  if (!is_uuid_text(project_id))
    return fail(kInvalidProjectId);
  auto folder = project_folder(project_id, environment);
  if (!folder)
    return fail(std::move(folder.error()));
  std::error_code error;
  // Looks at the entry itself without following a link, so a dangling link still counts as present
  // and is removed.
  const auto status = stdfs::symlink_status(*folder, error);
  // A folder that is already gone counts as deleted, so repeating a delete succeeds.
  if (error || !stdfs::exists(status))
    return {};
  // Removes a link itself rather than what it points to. A failure partway can leave some of the
  // contents already deleted.
  stdfs::remove_all(*folder, error);
  if (error)
    return fail(error.message());
  return {};
}

} // namespace kavro::ai
