#include "toolbox/detail/adb_key_import.hpp"

#include "adb/packaged_endpoint.hpp"
#include "core/async/runtime.hpp"
#include "core/errno_text.hpp"
#include "core/fs/atomic_copy.hpp"
#include "core/fs/open_file.hpp"
#include "core/fs/place_file.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/text/byte_text.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"
#include "toolbox/detail/tool_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kavro::toolbox {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::size_t kMinPrivateKeyBytes = 512;
constexpr std::size_t kMinPublicKeyBytes = 64;
constexpr std::size_t kMaxKeyBytes = 65536;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPublicMode = 0644;

// A new file holding `bytes`, never an existing one, never through a link, still open for its
// placement, which syncs it; on failure nothing is left at `path`.
Result<fs::UniqueFd> write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  fs::UniqueFd file = fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file)
    return fail(errno_text());
  if (Status written = fs::write_all(file.get(), bytes); !written) {
    ::unlink(path.c_str());
    return fail(std::move(written.error()));
  }
  return file;
}

// A backup name not taken yet: NAME.backup_TIMESTAMP, then with _1, _2, ... appended.
stdfs::path free_backup_name(const stdfs::path& folder, const std::string& name,
                             const std::string& timestamp) {
  const std::string base = name + ".backup_" + timestamp;
  stdfs::path candidate = folder / base;
  for (int n = 1; name_taken(candidate); ++n)
    candidate = folder / (base + "_" + std::to_string(n));
  return candidate;
}

// A copy of a key under a name that must be free: an earlier backup is never replaced.
Status copy_to_backup(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
  const fs::Copied copied =
      fs::copy_file_atomically(from, to, {.replacing = fs::Replacing::refused, .mode = mode});
  if (!copied)
    return fail(copied.error().text);
  return {};
}

// Puts a backup back in place of `target`; a missing backup means there was no file before, so
// the new one goes.
void restore(const stdfs::path& target, const std::optional<stdfs::path>& backup, mode_t mode) {
  if (!backup) {
    ::unlink(target.c_str());
    return;
  }
  static_cast<void>(fs::copy_file_atomically(*backup, target, {.mode = mode}));
}

// Imports take turns: two at once would back up and replace each other's files.
std::mutex& import_turn() {
  static std::mutex turn;
  return turn;
}

} // namespace

Result<stdfs::path> adb_key_folder(adb::PrivateAdb& adb) {
  auto endpoint = adb::packaged_adb_endpoint(adb);
  if (!endpoint)
    return fail(std::move(endpoint.error()));
  return (*endpoint)->root / "profile" / ".android";
}

Result<std::string> adb_key_location(adb::PrivateAdb& adb) {
  auto folder = adb_key_folder(adb);
  if (!folder)
    return fail(std::move(folder.error()));
  return text::decode_utf8_lossy(folder->native());
}

Result<void> check_adb_key_pair(const std::vector<std::uint8_t>& private_key,
                                const std::vector<std::uint8_t>& public_key) {
  if (private_key.size() < kMinPrivateKeyBytes || private_key.size() > kMaxKeyBytes ||
      public_key.size() < kMinPublicKeyBytes || public_key.size() > kMaxKeyBytes) {
    return fail(kKeySizeOrPair);
  }
  const auto private_text = text::as_text(private_key);
  const auto public_text = text::as_text(public_key);
  if (!text::is_valid_utf8(private_text))
    return fail(kPrivateKeyNotText);
  if (!text::is_valid_utf8(public_text))
    return fail(kPublicKeyNotText);
  if (private_text.find("PRIVATE KEY") == std::string_view::npos ||
      !text::trim_start(public_text).starts_with("QAAAA")) {
    return fail(kKeyFormInvalid);
  }
  return {};
}

Result<std::string> install_adb_key_pair(const stdfs::path& folder,
                                         const std::vector<std::uint8_t>& private_key,
                                         const std::vector<std::uint8_t>& public_key,
                                         bool replace_existing, const std::string& timestamp) {
  std::lock_guard turn(import_turn());
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error)
    return fail("创建ADB授权目录失败: " + error.message());
  const stdfs::path private_path = folder / "adbkey";
  const stdfs::path public_path = folder / "adbkey.pub";
  const bool had_private = name_taken(private_path);
  const bool had_public = name_taken(public_path);
  if ((had_private || had_public) && !replace_existing)
    return fail(kExistingKeyConfirm);

  std::optional<stdfs::path> private_backup;
  std::optional<stdfs::path> public_backup;
  if (had_private) {
    private_backup = free_backup_name(folder, "adbkey", timestamp);
    if (auto copied = copy_to_backup(private_path, *private_backup, kPrivateMode); !copied)
      return fail("备份旧adbkey失败: " + copied.error().message);
  }
  if (had_public) {
    public_backup = free_backup_name(folder, "adbkey.pub", timestamp);
    if (auto copied = copy_to_backup(public_path, *public_backup, kPublicMode); !copied)
      return fail("备份旧adbkey.pub失败: " + copied.error().message);
  }

  const stdfs::path private_temporary = folder / ("adbkey." + Uuid::new_v4().to_string() + ".tmp");
  const stdfs::path public_temporary =
      folder / ("adbkey.pub." + Uuid::new_v4().to_string() + ".tmp");
  auto discard_temporaries = [&] {
    ::unlink(private_temporary.c_str());
    ::unlink(public_temporary.c_str());
  };
  auto private_staged = write_new_file(private_temporary, text::as_text(private_key), kPrivateMode);
  if (!private_staged)
    return fail("写入临时adbkey失败: " + private_staged.error().message);
  auto public_staged = write_new_file(public_temporary, text::as_text(public_key), kPublicMode);
  if (!public_staged) {
    discard_temporaries();
    return fail("写入临时adbkey.pub失败: " + public_staged.error().message);
  }

  // Each key is synced, renamed over the old one and its folder synced, so that an import
  // reported done stays done after a power loss; until the private key's rename the old pair
  // stays in place. A key that went in place before its placement failed is put back too.
  const fs::Placed private_placed =
      fs::place_written_file(std::move(*private_staged), private_temporary, private_path);
  if (!private_placed) {
    discard_temporaries();
    if (fs::file_is_in_place(private_placed))
      restore(private_path, private_backup, kPrivateMode);
    return fail("安装adbkey失败，已尝试恢复旧授权: " + private_placed.error().text());
  }
  const fs::Placed public_placed =
      fs::place_written_file(std::move(*public_staged), public_temporary, public_path);
  if (!public_placed) {
    discard_temporaries();
    restore(private_path, private_backup, kPrivateMode);
    if (fs::file_is_in_place(public_placed))
      restore(public_path, public_backup, kPublicMode);
    return fail("安装adbkey.pub失败，已尝试恢复旧授权: " + public_placed.error().text());
  }
  return "ADB授权文件已导入：" + text::decode_utf8_lossy(folder.native()) +
         "。当前ADB服务未自动重启。";
}

asio::awaitable<Result<std::string>> import_adb_key(adb::PrivateAdb& adb,
                                                    std::vector<std::uint8_t> private_key,
                                                    std::vector<std::uint8_t> public_key,
                                                    bool replace_existing) {
  if (auto checked = check_adb_key_pair(private_key, public_key); !checked)
    co_return fail(std::move(checked.error()));
  auto folder = adb_key_folder(adb);
  if (!folder)
    co_return fail(std::move(folder.error()));
  const std::string timestamp = device::compact_timestamp(device::TimestampZone::local);
  co_return co_await async::run_blocking([&] {
    return install_adb_key_pair(*folder, private_key, public_key, replace_existing, timestamp);
  });
}

} // namespace kavro::toolbox
