/*
 * Brings one local audio file into a project as its background music. The coroutine loads the
 * project before it shows the dialog, then checks the chosen file's extension, settles a
 * destination, copies the file and records the copy in the project. Each blocking step is its own
 * trip to the blocking pool, and the first failure ends the import with its message. The project
 * is changed only after the copy is complete, so an earlier failure leaves the project's music
 * setting alone.
 */
#include "ai/render/music_import.hpp"

#include "ai/studio/project_locks.hpp"
#include "ai/studio/project_store.hpp"
#include "core/fs/atomic_copy.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/commands/blocking_work.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace kavro::ai {
namespace {

namespace stdfs = std::filesystem;

// Compared with the output of music_extension, so entries must be lower case and without a dot.
// The patterns in music_file_dialog are a separate list to be kept in step.
constexpr std::array<std::string_view, 5> kMusicExtensions = {"mp3", "wav", "m4a", "ogg", "flac"};

// The lower-cased text after the file name's last full stop; empty when the name has none, when
// its only full stop leads it, or when the extension is no valid text.
std::string music_extension(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "Song.v2.MP3" gives "mp3", while ".mp3" and "song" give nothing.
  if (dot == std::string::npos || dot == 0)
    return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(extension))
    return {};
  return ascii_lowered(extension);
}

// The copy and its name reach the disk before the project names it; a copy that fails before
// its rename leaves nothing behind.
Status copy_music(const stdfs::path& source, const stdfs::path& destination) {
  if (!fs::copy_file_atomically(source, destination))
    return fail(kMusicCopyFailed);
  return {};
}

// The new file's path in the project's audio folder, which is made when missing, for a source
// that can be read and is small enough. Blocks on the file system.
Result<stdfs::path> music_destination(const stdfs::path& source, const std::string& extension,
                                      const std::string& project_id,
                                      const AiServiceEnvironment& environment) {
  std::error_code error;
  const auto size = stdfs::file_size(source, error);
  if (error)
    return fail(kMusicUnreadable);
  // Exactly 209,715,200 bytes still passes. The size is checked before the folder is made, so a
  // refused file creates nothing.
  if (size > kMaxMusicBytes)
    return fail(kMusicRefused);
  auto project = project_folder(project_id, environment);
  if (!project)
    return fail(std::move(project.error()));
  const stdfs::path folder = *project / "assets/audio";
  stdfs::create_directories(folder, error);
  if (error)
    return fail(kMusicFolderFailed);
  // The fresh UUID keeps a second import of the same file from landing on the first copy. The
  // extension has already passed the allowed list.
  return folder / ("bgm-" + Uuid::new_v4().to_string() + "." + extension);
}

} // namespace

platform::OpenFileDialog music_file_dialog() {
  return platform::OpenFileDialog{.title = "选择作品背景音乐",
                                  .filters = {{"音乐 (*.mp3;*.wav;*.m4a;*.ogg;*.flac)",
                                               {"*.mp3", "*.wav", "*.m4a", "*.ogg", "*.flac"}},
                                              // Every file: "*.*" leaves out names without a dot.
                                              {"所有文件 (*.*)", {"*"}}},
                                  .default_extension = "mp3",
                                  .multiple = false};
}

Result<std::optional<stdfs::path>> pick_music_file(platform::Desktop& desktop) {
  auto chosen = desktop.pick_files(music_file_dialog());
  if (!chosen)
    return fail(kMusicPickerUnavailable);
  // Cancelling is a success without a value, so the caller can tell it from a picker that failed.
  if (chosen->empty())
    return std::optional<stdfs::path>();
  const stdfs::path& path = chosen->front();
  if (!text::is_valid_utf8(path.native()))
    return fail(kMusicPathNotText);
  return std::optional<stdfs::path>(path);
}

boost::asio::awaitable<Result<std::optional<AiProject>>>
import_music(platform::Desktop& desktop, std::string project_id,
             const AiServiceEnvironment& environment) {
  if (!is_uuid_text(project_id))
    co_return fail(kMusicProjectInvalid);
  // An id that cannot be loaded fails here, before the operator is asked for a file.
  if (auto loaded = co_await load_project_on_pool(project_id, environment); !loaded)
    co_return fail(std::move(loaded.error()));

  auto picked = co_await shell::on_blocking_pool(kMusicPickerBroke,
                                                 [&desktop] { return pick_music_file(desktop); });
  if (!picked)
    co_return fail(std::move(picked.error()));
  if (!*picked)
    co_return std::optional<AiProject>();
  const stdfs::path source = **picked;

  const std::string extension = music_extension(source);
  // The dialog also offers all files, so its filter guarantees nothing about the name. An empty
  // extension is not in the list and is refused too.
  if (std::ranges::find(kMusicExtensions, extension) == kMusicExtensions.end())
    co_return fail(kMusicRefused);
  // The reference captures rely on this coroutine's frame staying suspended until the pool work
  // has finished.
  auto made = co_await shell::on_blocking_pool(kMusicImportBroke, [&] {
    return music_destination(source, extension, project_id, environment);
  });
  if (!made)
    co_return fail(std::move(made.error()));
  const stdfs::path destination = std::move(*made);

  if (auto copied = co_await shell::on_blocking_pool(
          kMusicImportBroke, [&source, &destination] { return copy_music(source, destination); });
      !copied)
    co_return fail(std::move(copied.error()));
  // The path is stored as text. The generated file name is plain ASCII, so only the folder part
  // can fail this check.
  if (!text::is_valid_utf8(destination.native()))
    co_return fail(kMusicDestinationNotText);

  const SetProjectMusic change{destination.string()};
  if (auto updated = co_await shell::on_blocking_pool(kMusicImportBroke,
                                                      [&project_id, &change, &environment] {
                                                        return update_project_locked(
                                                            project_id, change, environment);
                                                      });
      !updated)
    co_return fail(std::move(updated.error()));
  // Read again so that the caller gets the project as stored now, not as it was before the dialog
  // opened.
  auto stored = co_await load_project_on_pool(project_id, environment);
  if (!stored)
    co_return fail(std::move(stored.error()));
  co_return std::optional<AiProject>(std::move(*stored));
}

} // namespace kavro::ai
