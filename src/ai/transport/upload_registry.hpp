#pragma once

// Files the operator chose for AI uploads. A request never names a path: the operator picks files
// in the dialog, each is checked and authorised for 30 minutes under a fresh random token, and a
// request refers to the token. The authorisation remembers which file it was (device, inode, size,
// modification time) so that a file swapped or changed after the choice is never sent.

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "shell/commands/command_registry.hpp"
#include "shell/path_policy.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace kavro::ai {

inline constexpr std::size_t kMaxFilesPerSelection = 8;
// Live authorisations that still allow a new selection.
inline constexpr std::size_t kMaxLiveAuthorizations = 128;
inline constexpr std::chrono::seconds kAuthorizationLifetime{1800};
inline constexpr std::uint64_t kMaxUploadBytes = 104857600;

inline constexpr std::string_view kTooManyUploadFiles = "一次最多选择8个上传文件";
inline constexpr std::string_view kUploadStateUnavailable = "文件授权状态不可用";
inline constexpr std::string_view kTooManyAuthorizations = "已选择的文件过多，请稍后重试";
inline constexpr std::string_view kProtectedUploadPath = "禁止访问受保护的原项目目录";
inline constexpr std::string_view kUploadFileMissing = "选择的文件不存在";
inline constexpr std::string_view kUploadFileUnreadable = "无法读取所选文件";
inline constexpr std::string_view kUploadFileRefused = "上传文件必须是非空文件且小于100MB";
inline constexpr std::string_view kUploadFileNameInvalid = "文件名称无效";

// What the front end receives per chosen file.
struct UploadToken {
  std::string token;
  std::string name;
  std::uint64_t size = 0;

  friend bool operator==(const UploadToken&, const UploadToken&) = default;

  static constexpr auto json_record = json::record(
      "struct UploadToken", json::field("token", &UploadToken::token),
      json::field("name", &UploadToken::name), json::field("size", &UploadToken::size));
};

// One chosen file as it was when it was chosen.
struct UploadAuthorization {
  // Canonical: every link resolved.
  std::filesystem::path path;
  MonotonicTime expiry;
  std::uint64_t size = 0;
  // Since the epoch, to the file system's resolution.
  std::chrono::nanoseconds modified{0};
  dev_t device = 0;
  ino_t inode = 0;
};

// The modification time as the authorisation records it.
std::chrono::nanoseconds file_modified_time(const struct stat& status);

using UploadAuthorizations = std::unordered_map<std::string, UploadAuthorization>;

// The registry behind one poisonable lock, with the clock it measures lifetimes by and the
// protected folders no upload may come from.
class UploadRegistry {
public:
  // The clock and the path rules outlive the registry.
  UploadRegistry(const Clock& clock, const shell::PathPolicySettings& path_policy)
      : clock_(&clock), path_policy_(&path_policy) {}

  const Clock& clock() const { return *clock_; }
  const shell::PathPolicySettings& path_policy() const { return *path_policy_; }
  Poisonable<UploadAuthorizations>& entries() { return entries_; }

private:
  const Clock* clock_;
  const shell::PathPolicySettings* path_policy_;
  Poisonable<UploadAuthorizations> entries_;
};

// Authorises the paths the dialog returned, in their order. Expired entries are purged first,
// also for an empty choice. An error on one file ends the selection; files authorised before it
// stay until they expire. Blocking (file system calls under the lock).
Result<std::vector<UploadToken>> authorize_upload_files(const std::vector<std::string>& paths,
                                                        UploadRegistry& registry);

// The dialog on the blocking pool, then the authorisation; the dialog's errors unchanged.
boost::asio::awaitable<Result<std::vector<UploadToken>>>
select_upload_files(platform::Desktop& desktop, UploadRegistry& registry);

// Registers ai_select_upload_files over `registry`, which outlives the registry's use.
[[nodiscard]] Status register_upload_commands(shell::CommandRegistry& commands,
                                              UploadRegistry& registry);

} // namespace kavro::ai
