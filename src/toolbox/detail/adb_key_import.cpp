#include "toolbox/detail/adb_key_import.hpp"

#include "adb/packaged_endpoint.hpp"
#include "core/async/runtime.hpp"
#include "core/errno_text.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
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

// Writes a new file: never an existing one, never through a link.
Status write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  fs::UniqueFd file = fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file)
    return fail(errno_text());
  Status written = fs::write_all(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0)
    written = fail(errno_text());
  if (!file.close() && written)
    written = fail(errno_text());
  if (!written)
    ::unlink(path.c_str());
  return written;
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

Status copy_to_backup(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
  auto content = fs::read_whole_file(from, {.follow_links = true});
  if (!content)
    return fail(std::move(content.error()));
  return write_new_file(to, *content, mode);
}

// Puts a backup back in place of `target` by a rename of a fresh copy; a missing backup means
// there was no file before, so the new one goes.
void restore(const stdfs::path& target, const std::optional<stdfs::path>& backup, mode_t mode) {
  if (!backup) {
    ::unlink(target.c_str());
    return;
  }
  const stdfs::path staged = target.string() + "." + Uuid::new_v4().to_string() + ".restore";
  auto content = fs::read_whole_file(*backup, {.follow_links = true});
  if (content && write_new_file(staged, *content, mode))
    ::rename(staged.c_str(), target.c_str());
  ::unlink(staged.c_str());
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
  if (auto written = write_new_file(private_temporary, text::as_text(private_key), kPrivateMode);
      !written) {
    return fail("写入临时adbkey失败: " + written.error().message);
  }
  if (auto written = write_new_file(public_temporary, text::as_text(public_key), kPublicMode);
      !written) {
    discard_temporaries();
    return fail("写入临时adbkey.pub失败: " + written.error().message);
  }

  // Renamed over the old pair: until the rename, the old key stays in place.
  if (::rename(private_temporary.c_str(), private_path.c_str()) != 0) {
    const std::string cause = errno_text();
    discard_temporaries();
    return fail("安装adbkey失败，已尝试恢复旧授权: " + cause);
  }
  if (::rename(public_temporary.c_str(), public_path.c_str()) != 0) {
    const std::string cause = errno_text();
    discard_temporaries();
    restore(private_path, private_backup, kPrivateMode);
    return fail("安装adbkey.pub失败，已尝试恢复旧授权: " + cause);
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
