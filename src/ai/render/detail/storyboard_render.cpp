#include "ai/render/detail/storyboard_render.hpp"

#include "ai/render/ffmpeg_job.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/fs/place_file.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/process/command.hpp"
#include "shell/path_components.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMostScenes = 200;
constexpr std::uint32_t kLongestSceneSeconds = 300;

std::string scene_text(std::string_view pattern_start, std::uint32_t order,
                       std::string_view pattern_end) {
  return std::string(pattern_start) + std::to_string(order) + std::string(pattern_end);
}

std::string scene_without_visual(std::uint32_t order) {
  return scene_text("镜头 ", order, " 缺少图片或视频素材");
}
std::string scene_visual_missing(std::uint32_t order) {
  return scene_text("镜头 ", order, " 素材文件不存在");
}
std::string scene_voice_over_missing(std::uint32_t order) {
  return scene_text("镜头 ", order, " 配音文件不存在");
}

// A stored path as the file system reads it, links and ".." resolved; a relative one is taken
// from the project folder, never from whatever folder the program runs in.
std::optional<stdfs::path> resolve_in_project(const stdfs::path& project_folder,
                                              const fs::PathText& stored) {
  const auto path = stored.path();
  if (!path)
    return std::nullopt;
  std::error_code error;
  auto resolved = stdfs::canonical(project_folder / *path, error);
  if (error)
    return std::nullopt;
  return resolved;
}

// A file of the project that must lie inside its canonical assets folder.
Result<stdfs::path> resolve_asset(const stdfs::path& project_folder, const stdfs::path& assets,
                                  const fs::PathText& stored, const std::string& missing,
                                  std::string_view outside) {
  auto resolved = resolve_in_project(project_folder, stored);
  if (!resolved)
    return fail(missing);
  if (!shell::path_starts_with(*resolved, assets))
    return fail(outside);
  return *resolved;
}

std::uint32_t scene_seconds(const AiScene& scene) {
  return std::clamp<std::uint32_t>(scene.duration_seconds, 1, kLongestSceneSeconds);
}

std::string clip_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "scene-%03zu.mp4", index);
  return name;
}

// The clips named relative to the list itself (the concat demuxer reads them from its folder),
// so no path text of this machine reaches a script FFmpeg parses.
std::string concat_list(std::size_t clips) {
  std::string list;
  for (std::size_t index = 0; index < clips; ++index) {
    std::string quoted;
    for (char c : clip_name(index)) {
      if (c == '\'')
        quoted += "'\\''";
      else
        quoted += c;
    }
    list += "file '" + quoted + "'\n";
  }
  return list;
}

process::Command ffmpeg_command(const stdfs::path& ffmpeg, std::vector<std::string> arguments) {
  process::Command command;
  command.program = ffmpeg;
  command.args = std::move(arguments);
  return command;
}

// The packaged fonts beside FFmpeg, reachable from the working folder of the final pass under a
// fixed relative name: no path text goes into the filter. Removing the work folder removes only
// the link.
Status link_packaged_fonts(const stdfs::path& ffmpeg, const stdfs::path& work_folder) {
  const stdfs::path link = work_folder / "fonts";
  std::error_code error;
  stdfs::remove(link, error);
  stdfs::create_directory_symlink(ffmpeg.parent_path() / "fonts", link, error);
  if (error)
    return fail(kCaptionsCopyFailed);
  return {};
}

Result<std::optional<FinalMusic>> settle_music(const RenderRequest& request,
                                               const stdfs::path& assets) {
  if (!request.music)
    return std::optional<FinalMusic>();
  const MusicSettings& music = *request.music;
  auto file = resolve_asset(request.project_folder, assets, music.path, std::string(kMusicMissing),
                            kMusicOutsideAssets);
  if (!file)
    return std::unexpected(file.error());
  if (!std::isfinite(music.volume) || !std::isfinite(music.trim_start_seconds) ||
      !std::isfinite(music.fade_seconds))
    return fail(kMusicSettingsInvalid);
  return std::optional<FinalMusic>(FinalMusic{.file = *file, .settings = music});
}

// The finished file's data on the disk, then one rename onto the final video, then the folder,
// so a crash leaves the old final video or the whole new one. On failure the old one stays.
Status install_final_video(const stdfs::path& rendering, const stdfs::path& final_video) {
  const fs::Placed placed = fs::place_written_file(fs::UniqueFd(), rendering, final_video);
  // Once the new video is in place, a folder that cannot be synced only makes the name less
  // durable.
  if (!fs::file_is_in_place(placed))
    return fail(std::string(kFinalVideoNotSavedPrefix) + placed.error().text());
  return {};
}

} // namespace

Result<FrameSize> render_frame_size(std::string_view aspect_ratio) {
  if (aspect_ratio == "1:1")
    return FrameSize{1080, 1080};
  if (aspect_ratio == "9:16")
    return FrameSize{1080, 1920};
  if (aspect_ratio == "16:9")
    return FrameSize{1920, 1080};
  return fail(kUnsupportedRatio);
}

stdfs::path render_work_folder(const stdfs::path& project_folder, std::string_view job_id) {
  return project_folder / "renders" / (".render-" + std::string(job_id));
}

Status render_storyboard(RenderRegistry& registry, const stdfs::path& ffmpeg_path,
                         std::string_view job_id, const RenderRequest& request) {
  auto frame = render_frame_size(request.aspect_ratio);
  if (!frame)
    return std::unexpected(frame.error());
  if (request.scenes.empty() || request.scenes.size() > kMostScenes)
    return fail(kNoScenesToRender);

  std::error_code error;
  const stdfs::path assets = stdfs::canonical(request.project_folder / "assets", error);
  if (error)
    return fail(kAssetsFolderUnavailable);
  const stdfs::path work_folder = render_work_folder(request.project_folder, job_id);
  stdfs::create_directories(work_folder, error);
  if (error)
    return fail(std::string(kWorkFolderFailedPrefix) + error.message());
  // The final pass runs in the work folder, so a relative executable must not be read from it.
  const stdfs::path ffmpeg = stdfs::absolute(ffmpeg_path, error);
  if (error)
    return fail(kFfmpegCannotStart);

  std::vector<const AiScene*> ordered;
  for (const auto& scene : request.scenes)
    ordered.push_back(&scene);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AiScene* a, const AiScene* b) { return a->order < b->order; });

  std::uint32_t total_seconds = 0;
  for (std::size_t index = 0; index < ordered.size(); ++index) {
    const AiScene& scene = *ordered[index];
    const bool is_video = scene.visual_type == "video";
    const auto& visual_field = is_video ? scene.video_path : scene.image_path;
    if (!visual_field)
      return fail(scene_without_visual(scene.order));
    auto visual = resolve_asset(request.project_folder, assets, *visual_field,
                                scene_visual_missing(scene.order), kSceneFileOutsideAssets);
    if (!visual)
      return std::unexpected(visual.error());
    std::optional<stdfs::path> voice_over;
    if (scene.audio_path) {
      auto resolved = resolve_asset(request.project_folder, assets, *scene.audio_path,
                                    scene_voice_over_missing(scene.order), kVoiceOverOutsideAssets);
      if (!resolved)
        return std::unexpected(resolved.error());
      voice_over = std::move(*resolved);
    }
    const std::uint32_t seconds = scene_seconds(scene);
    total_seconds += seconds;
    const SceneClipInput clip{.frame = *frame,
                              .seconds = seconds,
                              .is_video = is_video,
                              .visual = *visual,
                              .voice_over = voice_over,
                              .clip = work_folder / clip_name(index)};
    if (auto ran =
            run_ffmpeg_job(registry, job_id, ffmpeg_command(ffmpeg, scene_clip_arguments(clip)));
        !ran)
      return ran;
  }

  const stdfs::path list = work_folder / "concat.txt";
  if (auto written = fs::write_file_in_place(list, concat_list(ordered.size())); !written)
    return written;

  const stdfs::path output_folder = request.final_video_path.parent_path();
  if (output_folder.empty())
    return fail(kInvalidRenderOutput);
  stdfs::create_directories(output_folder, error);
  if (error)
    return fail(error.message());
  const stdfs::path rendering = output_folder / "rendering.mp4";

  auto captions = fs::read_whole_file(request.captions_path, {.follow_links = true});
  if (!captions)
    return fail(kCaptionsUnavailable);
  if (!fs::write_file_in_place(work_folder / "captions.srt", *captions))
    return fail(kCaptionsCopyFailed);

  auto music = settle_music(request, assets);
  if (!music)
    return std::unexpected(music.error());

  FinalPassInput final_pass{.concat_list = list,
                            .music = std::move(*music),
                            .subtitles = std::nullopt,
                            .frame_height = frame->height,
                            .total_seconds = total_seconds,
                            .output = rendering};
  if (request.subtitle_settings.enabled && !captions->empty()) {
    if (auto linked = link_packaged_fonts(ffmpeg, work_folder); !linked)
      return linked;
    final_pass.subtitles = request.subtitle_settings;
  }
  auto command = ffmpeg_command(ffmpeg, final_pass_arguments(final_pass));
  command.working_folder = work_folder;
  if (auto ran = run_ffmpeg_job(registry, job_id, std::move(command)); !ran)
    return ran;

  if (auto installed = install_final_video(rendering, request.final_video_path); !installed)
    return installed;
  stdfs::remove_all(work_folder, error);
  return {};
}

} // namespace kavro::ai
