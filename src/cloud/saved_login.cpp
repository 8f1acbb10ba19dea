/*
 * Keeps one login session in a file that holds nothing but the sealed text. store_login_session
 * passes the text to a shared writer, which calls save_login_session to seal and write it;
 * load_login_session reads, unseals and checks it, and clear_login_session deletes the file.
 * Saving, loading and clearing each ask for the path again and do their file work on the thread
 * that calls them.
 */
#include "cloud/saved_login.hpp"

#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/snapshot_writer.hpp"
#include "core/text/utf8.hpp"
#include "shell/runtime_root.hpp"

#include <limits>
#include <system_error>

namespace kavro::cloud {

Result<std::filesystem::path> saved_login_path() {
  auto root = shell::runtime_root();
  if (!root)
    return fail(std::move(root.error()));
  return *root / kSavedLoginRelativePath;
}

Result<std::vector<std::uint8_t>>
dpapi_login_credential(std::span<const std::uint8_t> bytes, ProtectDirection direction,
                       const platform::ProtectOptions& protection) {
  // The check covers both directions: an empty session cannot be saved, and a session file of zero
  // length is reported as an error on loading, not as nothing saved.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(kLoginLengthInvalid);
  if (direction == ProtectDirection::protect)
    return platform::protect(bytes, platform::ProtectScope::User, kUserProtectFailed, protection);
  return platform::unprotect(bytes, platform::ProtectScope::User, kUserProtectFailed, protection);
}

Status save_login_session(std::string_view session_json) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(session_json.data());
  // Sealing comes before the path and the write, so a failure here leaves the stored file
  // untouched.
  auto blob = dpapi_login_credential({data, session_json.size()}, ProtectDirection::protect);
  if (!blob)
    return fail(std::move(blob.error()));
  auto path = saved_login_path();
  if (!path)
    return fail(std::move(path.error()));
  // The atomic save creates the missing folders.
  const std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  // The view points into blob, which therefore has to live until the save returns.
  return fs::save_file_atomically(
      *path, bytes, fs::AtomicSaveOptions{.temporary_name = std::nullopt, .owner_only = true});
}

boost::asio::awaitable<Status> store_login_session(std::string session_json) {
  // Created once, on the first call, and shared by all later ones. It is never deleted, so no
  // destructor runs for it at program exit.
  static auto* const writer = new fs::SnapshotWriter<std::string>(
      [](const std::string& session) { return save_login_session(session); });
  co_return co_await writer->save(std::move(session_json));
}

Result<std::optional<std::string>> load_login_session() {
  auto path = saved_login_path();
  if (!path)
    return fail(std::move(path.error()));
  std::error_code error;
  if (!std::filesystem::is_regular_file(*path, error))
    return std::optional<std::string>();
  auto bytes = fs::read_whole_file(*path, {.follow_links = true});
  if (!bytes)
    return fail(std::move(bytes.error()));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto clear = dpapi_login_credential({data, bytes->size()}, ProtectDirection::unprotect);
  if (!clear)
    return fail(std::move(clear.error()));
  std::string text(clear->begin(), clear->end());
  // Saving does not check the encoding, so text that is not UTF-8 is first refused here.
  if (!text::is_valid_utf8(text))
    return fail(kSavedLoginNotUtf8);
  return std::optional<std::string>(std::move(text));
}

Status clear_login_session() {
  auto path = saved_login_path();
  if (!path)
    return fail(std::move(path.error()));
  std::error_code error;
  if (!std::filesystem::is_regular_file(*path, error))
    return {};
  // remove also returns false when the file vanished after the check above, but then error stays
  // clear and the result is a success.
  if (!std::filesystem::remove(*path, error) && error)
    return fail(error.message());
  return {};
}

} // namespace kavro::cloud
