/*
 * Copies a project's finished render to a path picked in the save dialog and reports what was
 * written. The coroutine runs three blocking steps in turn on the blocking pool: find the project
 * and its render, show the dialog, copy the file. The target's name is completed and checked
 * between the last two, so a refused name costs no copy. Each step returns a Result, and the first
 * failure ends the export with its text.
 */
#include "ai/render/video_export.hpp"

#include "ai/render/detail/storyboard_render.hpp"
#include "ai/render/render_command.hpp"
#include "ai/studio/data_folders.hpp"
#include "ai/studio/project_store.hpp"
#include "core/fs/atomic_copy.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/commands/blocking_work.hpp"
#include "shell/path_components.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Refuses a target that is the render itself, then copies the render over it. Looks at the
// files: blocking.
Result<ExportedVideo> copy_export(const stdfs::path& source, const stdfs::path& target,
                                  const AiProject& project) {
  // A target that does not resolve has nothing to compare, so it goes straight on to the copy.
  // Comparing resolved paths also catches a link that leads back to the render.
  if (const auto existing = shell::canonical_path(target);
      existing && shell::same_path(*existing, source)) {
    return fail(kExportOverRender);
  }
  // Once the copy is in place, a folder that cannot be synced only makes the name less durable.
  if (const fs::Copied copied = fs::copy_file_atomically(source, target);
      !fs::file_is_in_place(copied))
    return fail(std::string(kExportCopyFailedPrefix) + copied.error().text);
  // The size is taken from the target after the copy, so it is that of the exported file. A
  // failure from here on is returned with the copy already in place.
  std::error_code error;
  const auto bytes = stdfs::file_size(target, error);
  if (error)
    return fail(error.message());
  // Width and height are derived from the project's aspect ratio and the duration from its
  // requested length; the video itself is not probed.
  auto frame = render_frame_size(project.aspect_ratio);
  if (!frame)
    return fail(std::move(frame.error()));
  return ExportedVideo{.path = shell::path_text(target),
                       .bytes = bytes,
                       .width = frame->width,
                       .height = frame->height,
                       .duration_seconds = project.requested_duration};
}

// A project and its rendered video, which must be where its render put it. Reads the projects
// and looks at the files: blocking.
struct RenderedProject {
  AiProject project;
  stdfs::path video;
};

Result<RenderedProject> find_rendered_project(const std::string& project_id,
                                              const AiServiceEnvironment& environment) {
  auto projects = list_projects(environment);
  if (!projects)
    return fail(std::move(projects.error()));
  // The id is compared as exact text, and the match is moved out of the local list, which is not
  // used again.
  const auto found = std::ranges::find(*projects, project_id, &AiProject::id);
  if (found == projects->end())
    return fail(kExportProjectNotFound);
  AiProject project = std::move(*found);
  if (!project.final_video_path)
    return fail(kExportNotRendered);
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    return fail(std::move(root.error()));
  // Built from the project id alone, this is the one place the render may lie. The path stored in
  // the project is resolved separately and has to lead to the same file, so a document naming
  // another project's video is refused.
  const auto expected =
      shell::canonical_path(*root / kProjectsFolder / project_id / stdfs::path(kFinalVideoFile));
  if (!expected)
    return fail(kExportRenderMissing);
  // A stored value that yields no path and a path that does not resolve end in the same message.
  const auto stored = project.final_video_path->path();
  auto source = stored ? shell::canonical_path(*stored) : std::nullopt;
  if (!source)
    return fail(kExportRenderMissing);
  if (!shell::same_path(*expected, *source))
    return fail(kExportRenderElsewhere);
  return RenderedProject{.project = std::move(project), .video = std::move(*source)};
}

} // namespace

platform::SaveFileDialog export_video_dialog() {
  return platform::SaveFileDialog{.title = "导出视频到电脑",
                                  .filters = {{"MP4 视频 (*.mp4)", {"*.mp4"}}},
                                  .initial_name = "Kavro-Video.mp4",
                                  .default_extension = "mp4",
                                  .confirm_overwrite = true};
}

// "clip" becomes "clip.mp4", while "clip.mov" comes back unchanged and is left for
// has_mp4_extension to refuse.
stdfs::path with_default_mp4_extension(stdfs::path target) {
  // ".mp4" alone has no extension (a hidden file's name); "name." has an empty one.
  if (!target.filename().has_extension())
    target.replace_extension("mp4");
  return target;
}

// The extension includes its dot, so "clip.MP4" gives ".MP4": four characters, lowered to "mp4"
// after the first. The length test comes first because substr(1) throws on an empty string.
bool has_mp4_extension(const stdfs::path& target) {
  const std::string extension = target.filename().extension().string();
  return extension.size() == 4 && ascii_lowered(std::string_view(extension).substr(1)) == "mp4";
}

// The pool steps capture parameters and locals by reference. That holds because each is awaited
// before the coroutine goes on, but the desktop and environment must outlive the whole export.
asio::awaitable<Result<std::optional<ExportedVideo>>>
export_video(platform::Desktop& desktop, std::string project_id,
             const AiServiceEnvironment& environment) {
  if (!is_uuid_text(project_id))
    co_return fail(kExportProjectIdInvalid);
  auto rendered = co_await shell::on_blocking_pool(
      kExportTaskBroke, [&] { return find_rendered_project(project_id, environment); });
  if (!rendered)
    co_return fail(std::move(rendered.error()));
  // Both names refer into `rendered`, which must stay unmoved until the copy is done.
  const AiProject& project = rendered->project;
  const stdfs::path& source = rendered->video;

  auto chosen = co_await shell::on_blocking_pool(kExportDialogUnavailable, [&desktop] {
    auto picked = desktop.pick_save_file(export_video_dialog());
    if (!picked)
      return Result<std::optional<stdfs::path>>(fail(kExportDialogUnavailable));
    // The path is later returned as text in a JSON record, so a name that is not valid UTF-8 is
    // refused before anything is written.
    if (*picked && !text::is_valid_utf8((*picked)->native()))
      return Result<std::optional<stdfs::path>>(fail(kExportPathInvalid));
    return picked;
  });
  if (!chosen)
    co_return fail(std::move(chosen.error()));
  // A cancelled dialog is a success without a value, which keeps it apart from a failure.
  if (!*chosen)
    co_return std::optional<ExportedVideo>();

  const stdfs::path target = with_default_mp4_extension(std::move(**chosen));
  if (!has_mp4_extension(target))
    co_return fail(kExportNeedsMp4);
  auto exported = co_await shell::on_blocking_pool(
      kExportTaskBroke, [&] { return copy_export(source, target, project); });
  if (!exported)
    co_return fail(std::move(exported.error()));
  co_return std::optional<ExportedVideo>(std::move(*exported));
}

} // namespace kavro::ai
