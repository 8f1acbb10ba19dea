/*
 * Runs one action on an asset's file (open it, open its folder, or return its text for a preview)
 * and separately lets the operator pick media files. The actions share one look-up that yields the
 * record and the file path, and one result type, in which the desktop actions return an empty
 * string and the preview its content. Picking files blocks, so pick_asset_files runs the dialog
 * through run_blocking and awaits the answer.
 */
#include "assets/library/file_action.hpp"

#include "assets/db/asset.hpp"
#include "assets/db/asset_store.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/text/utf8.hpp"
#include "shell/path_components.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

enum class TextRead { read, too_large, failed };

// Reads at most one byte past the limit, so a file that grew on disk since its import is refused
// without being read whole.
TextRead read_text_file(const stdfs::path& path, std::string& out) {
  const fs::UniqueFd fd = fs::open_file(path, O_RDONLY);
  if (!fd)
    return TextRead::failed;
  auto read = fs::read_at_most(fd.get(), kTextPreviewLimit);
  if (!read)
    return TextRead::failed;
  if (read->larger)
    return TextRead::too_large;
  out = std::move(read->bytes);
  return TextRead::read;
}

Result<std::string> preview_text(const Asset& asset, const stdfs::path& file) {
  // The recorded size is tested first so that a file known to be too large is not opened;
  // read_text_file then holds the real file to the same limit. A wrong kind gets the same message
  // as an excess size.
  if ((asset.kind != kKindSubtitle && asset.kind != kKindText) || asset.size > kTextPreviewLimit)
    return fail(kPreviewTooLarge);
  std::string content;
  switch (read_text_file(file, content)) {
  case TextRead::too_large:
    return fail(kPreviewTooLarge);
  // A file that cannot be opened or read gets the same message as invalid UTF-8.
  case TextRead::failed:
    return fail(kTextNotUtf8);
  case TextRead::read:
    break;
  }
  if (!text::is_valid_utf8(content))
    return fail(kTextNotUtf8);
  return content;
}

Result<std::string> open_with_desktop(platform::Desktop& desktop, const stdfs::path& target) {
  if (!desktop.open_path(target))
    return fail(kCannotOpenFile);
  return std::string();
}

} // namespace

Result<std::string> run_asset_file_action(AssetDbConnection& database,
                                          const shell::PathPolicySettings& policy,
                                          platform::Desktop& desktop, std::string_view id,
                                          std::string_view action) {
  // The look-up comes before the action is compared, so when it fails its error wins over an
  // invalid action.
  auto found = fetch_asset_with_file(id, database, policy);
  if (!found)
    return std::unexpected(found.error());
  if (action == "folder")
    return open_with_desktop(desktop, found->file.parent_path());
  if (action == "open")
    return open_with_desktop(desktop, found->file);
  if (action == "text")
    return preview_text(found->asset, found->file);
  return fail(kInvalidAction);
}

Result<std::vector<std::string>> show_asset_file_dialog(platform::Desktop& desktop) {
  platform::OpenFileDialog dialog;
  dialog.filters.push_back(platform::FileFilter{"素材文件",
                                                {"*.mp4", "*.mov", "*.mkv", "*.webm", "*.jpg",
                                                 "*.jpeg", "*.png", "*.webp", "*.mp3", "*.wav",
                                                 "*.m4a", "*.aac", "*.txt", "*.srt", "*.vtt"}});
  dialog.multiple = true;
  auto chosen = desktop.pick_files(dialog);
  if (!chosen)
    return fail(kFileSelectionFailed);
  std::vector<std::string> paths;
  paths.reserve(chosen->size());
  for (const stdfs::path& path : *chosen)
    paths.push_back(shell::path_text(path));
  return paths;
}

boost::asio::awaitable<Result<std::vector<std::string>>>
pick_asset_files(platform::Desktop& desktop) {
  // Exceptions from the dialog or the worker end here and become an ordinary failure. The lambda
  // holds desktop by reference, so it must outlive the await.
  try {
    co_return co_await async::run_blocking([&] { return show_asset_file_dialog(desktop); });
  } catch (...) {
    co_return fail(kPickerFailed);
  }
}

} // namespace kavro::assets
