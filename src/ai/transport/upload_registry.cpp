/*
 * Turns files picked in the dialog into random tokens and records in the shared registry what each
 * token stands for. The command opens the dialog, then moves the file checks to the blocking pool.
 * There one lock is held across the whole selection: expired entries go first, the count is
 * tested, then the paths are checked and entered one after another.
 */
#include "ai/transport/upload_registry.hpp"

#include "assets/library/file_action.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "shell/commands/blocking_work.hpp"

#include <sys/stat.h>

namespace kavro::ai {

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

void purge_expired(UploadAuthorizations& entries, MonotonicTime now) {
  // An entry is expired at the very instant of its expiry, 1800 seconds after it was made.
  std::erase_if(entries, [now](const auto& entry) { return entry.second.expiry <= now; });
}

// Checks one chosen path and enters it into the registry.
Result<UploadToken> authorize_one(const std::string& chosen, UploadAuthorizations& entries,
                                  const UploadRegistry& registry) {
  // The entries arrive as a parameter of their own because the caller already holds their lock;
  // this function must not lock the registry again.
  const auto& policy = registry.path_policy();
  if (shell::is_development_checkout_path(chosen, policy))
    return fail(kProtectedUploadPath);
  const auto path = fs::path_from_text(chosen);
  if (!path)
    return fail(kUploadFileMissing);
  std::error_code error;
  // Fails for a file that does not exist; the link-free path is the one measured and stored from
  // here on.
  const stdfs::path canonical = stdfs::canonical(*path, error);
  if (error)
    return fail(kUploadFileMissing);
  // A link or a relative spelling must not lead into a protected folder either.
  if (shell::is_development_checkout_path(canonical.string(), policy))
    return fail(kProtectedUploadPath);
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0)
    return fail(kUploadFileUnreadable);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Folders and devices are refused. Exactly 104857600 bytes still pass, one more does not.
  if (!S_ISREG(status.st_mode) || size == 0 || size > kMaxUploadBytes)
    return fail(kUploadFileRefused);
  std::string token = Uuid::new_v4().to_string();
  const stdfs::path name = canonical.filename();
  if (name.empty())
    return fail(kUploadFileNameInvalid);
  // Copies the token, which the insertion below moves from; the order of the two statements
  // matters.
  UploadToken chosen_file{token, text::decode_utf8_lossy(name.string()), size};
  entries.insert_or_assign(
      std::move(token),
      UploadAuthorization{.path = canonical,
                          .expiry = registry.clock().now_monotonic() + kAuthorizationLifetime,
                          .size = size,
                          .modified = file_modified_time(status),
                          .device = status.st_dev,
                          .inode = status.st_ino});
  return chosen_file;
}

} // namespace

std::chrono::nanoseconds file_modified_time(const struct stat& status) {
  return std::chrono::seconds(status.st_mtim.tv_sec) +
         std::chrono::nanoseconds(status.st_mtim.tv_nsec);
}

Result<std::vector<UploadToken>> authorize_upload_files(const std::vector<std::string>& paths,
                                                        UploadRegistry& registry) {
  if (paths.size() > kMaxFilesPerSelection)
    return fail(kTooManyUploadFiles);
  auto entries = registry.entries().lock();
  if (!entries)
    return fail(kUploadStateUnavailable);
  purge_expired(**entries, registry.clock().now_monotonic());
  // Tested once, before adding: 128 live entries still admit eight more, giving 136, while 129
  // refuse the next selection.
  if ((*entries)->size() > kMaxLiveAuthorizations)
    return fail(kTooManyAuthorizations);
  std::vector<UploadToken> tokens;
  for (const std::string& path : paths) {
    auto token = authorize_one(path, **entries, registry);
    if (!token)
      return fail(std::move(token.error()));
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

asio::awaitable<Result<std::vector<UploadToken>>> select_upload_files(platform::Desktop& desktop,
                                                                      UploadRegistry& registry) {
  auto paths = co_await assets::pick_asset_files(desktop);
  if (!paths)
    co_return std::unexpected(std::move(paths.error()));
  // The lambda borrows paths and registry; the paths stay alive because this coroutine waits for
  // the result.
  co_return co_await shell::on_blocking_pool(
      kUploadStateUnavailable, [&] { return authorize_upload_files(*paths, registry); });
}

Status register_upload_commands(shell::CommandRegistry& commands, UploadRegistry& registry) {
  return commands.add("ai_select_upload_files", [&registry](shell::AppHandle& app) {
    return select_upload_files(app.desktop(), registry);
  });
}

} // namespace kavro::ai
