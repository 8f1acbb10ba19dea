#include "assets/media/media_probe.hpp"

#include "assets/db/asset_store.hpp"
#include "assets/db/database_location.hpp"
#include "assets/media/detail/probe_report.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "shell/media_runtime/media_runtime.hpp"
#include "shell/media_runtime/media_tool.hpp"
#include "shell/path_components.hpp"

#include <filesystem>
#include <system_error>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

// Only local files may be read: a downloaded file that is really a playlist or a reference
// file cannot make the tools open other files or network addresses.
constexpr std::string_view kOnlyLocalFiles = "file";

process::Command ffprobe_command(const stdfs::path& ffprobe, const stdfs::path& input) {
  process::Command command;
  command.program = ffprobe;
  command.args = {"-v",          "error", "-show_streams",       "-show_format",
                  "-of",         "json",  "-protocol_whitelist", std::string(kOnlyLocalFiles),
                  input.string()};
  return command;
}

// One decoded frame, scaled to fit 320 by 320 with its proportions kept, two decoding threads and
// one filter thread, no standard input, the output overwritten.
process::Command thumbnail_command(const stdfs::path& ffmpeg, const stdfs::path& input,
                                   const stdfs::path& output) {
  process::Command command;
  command.program = ffmpeg;
  command.args = {"-v",
                  "error",
                  "-nostdin",
                  "-y",
                  "-threads",
                  "2",
                  "-filter_threads",
                  "1",
                  "-protocol_whitelist",
                  std::string(kOnlyLocalFiles),
                  "-i",
                  input.string(),
                  "-vf",
                  "scale=320:320:force_original_aspect_ratio=decrease",
                  "-frames:v",
                  "1",
                  output.string()};
  return command;
}

// The thumbnail folder under the runtime root, created when missing. Blocks: the root may be on
// a network mount.
Result<stdfs::path> thumbnail_folder(const AssetLibrarySettings& settings) {
  auto root = shell::ensure_runtime_dir(kAssetFolderName, *settings.root_slot);
  if (!root)
    return std::unexpected(root.error());
  const stdfs::path folder = *root / kThumbnailFolder;
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error)
    return fail(kThumbnailFolderNotWritable);
  return folder;
}

// Puts the finished X.part.png in place of X.png, or removes it when the tool failed; the final
// path as text. Blocks, as thumbnail_folder does.
Result<std::string> settle_thumbnail(const stdfs::path& part, const stdfs::path& final_file,
                                     bool decoded) {
  std::error_code error;
  if (!decoded) {
    stdfs::remove(part, error);
    return fail(kFirstFrameNotDecoded);
  }
  if (stdfs::exists(stdfs::symlink_status(final_file, error)) &&
      !stdfs::remove(final_file, error)) {
    return fail(kOldThumbnailNotReplaced);
  }
  stdfs::rename(part, final_file, error);
  if (error)
    return fail(kThumbnailNotSaved);
  return shell::path_text(final_file);
}

// The thumbnail X.png of the asset, written first as X.part.png; its path as text. The file-system
// steps go to the blocking pool, only the tool runs on the runtime.
boost::asio::awaitable<Result<std::string>> make_thumbnail(const AssetLibrarySettings& settings,
                                                           const std::string& id,
                                                           const stdfs::path& input,
                                                           const stdfs::path& ffmpeg) {
  auto folder = co_await async::run_blocking([&] { return thumbnail_folder(settings); });
  if (!folder)
    co_return std::unexpected(folder.error());
  const stdfs::path part = *folder / (id + ".part.png");
  const stdfs::path final_file = *folder / (id + ".png");

  auto run = co_await shell::run_media_tool(thumbnail_command(ffmpeg, input, part),
                                            settings.tool_time_limit);
  const bool decoded = run && run->status.success();
  co_return co_await async::run_blocking(
      [&] { return settle_thumbnail(part, final_file, decoded); });
}

bool has_thumbnail(std::string_view kind) {
  return kind == kKindVideo || kind == kKindImage;
}

boost::asio::awaitable<Status> store_results(AssetDbConnection& database, const Asset& asset) {
  co_return co_await async::run_blocking([&] { return store_asset_metadata(asset, database); });
}

// ffprobe, the size limit, the thumbnail and the store, for a file that passed the path policy.
boost::asio::awaitable<Result<Asset>> probe_media_file(const AssetLibrarySettings& settings,
                                                       AssetDbConnection& database, Asset asset,
                                                       stdfs::path file) {
  auto ffmpeg = co_await async::run_blocking([&] { return settings.media_runtime(); });
  if (!ffmpeg)
    co_return std::unexpected(ffmpeg.error());
  auto report = co_await shell::run_media_tool(
      ffprobe_command(shell::ffprobe_beside(*ffmpeg), file), settings.tool_time_limit);
  if (!report)
    co_return std::unexpected(report.error());
  if (!report->status.success()) {
    asset.status = std::string(kStatusUnreadable);
    if (auto stored = co_await store_results(database, asset); !stored)
      co_return std::unexpected(stored.error());
    co_return fail(kUndecodableMedia);
  }
  auto facts = read_probe_report(report->standard_output);
  if (!facts)
    co_return std::unexpected(facts.error());
  asset.width = facts->width;
  asset.height = facts->height;
  asset.codec = facts->codec;
  asset.duration = facts->duration;
  asset.status = std::string(kStatusReady);
  if (has_thumbnail(asset.kind)) {
    auto thumbnail = co_await make_thumbnail(settings, asset.id, file, *ffmpeg);
    if (!thumbnail)
      co_return std::unexpected(thumbnail.error());
    asset.thumbnail_path = std::move(*thumbnail);
  }
  if (auto stored = co_await store_results(database, asset); !stored)
    co_return std::unexpected(stored.error());
  co_return asset;
}

} // namespace

boost::asio::awaitable<Result<Asset>> probe_asset_media(const AssetLibrarySettings& settings,
                                                        AssetDbConnection& database,
                                                        async::Semaphore& permits, std::string id) {
  auto permit = co_await permits.acquire();
  if (!permit)
    co_return fail(kMetadataQueueUnavailable);
  auto input = co_await async::run_blocking(
      [&] { return fetch_asset_with_file(id, database, *settings.path_policy); });
  if (!input)
    co_return std::unexpected(input.error());
  if (input->asset.kind == kKindSubtitle || input->asset.kind == kKindText)
    co_return std::move(input->asset);
  co_return co_await probe_media_file(settings, database, std::move(input->asset),
                                      std::move(input->file));
}

} // namespace kavro::assets
