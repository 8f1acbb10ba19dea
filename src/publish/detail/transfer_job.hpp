#pragma once

// One transfer job: waits for a transfer permit, re-checks the phone, proves the file is still
// the imported one, then pushes it to the phone's album under a temporary name while storing
// progress, renames it and asks the media scanner to index it. A cancel ends it at once, kills
// the push and removes the partial file. Every change is stored and sent as "asset-transfer".

#include "core/fs/unique_fd.hpp"
#include "core/result.hpp"
#include "publish/detail/transfer_task.hpp"
#include "publish/publish_center.hpp"
#include "shell/commands/app_handle.hpp"
#include "shell/path_policy.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace kavro::publish {

inline constexpr std::string_view kTransferEvent = "asset-transfer";
inline constexpr std::string_view kAlbumFolder = "/sdcard/DCIM/Kavro";

inline constexpr std::string_view kCancelledText = "CANCELLED";
inline constexpr std::string_view kQueueClosed = "传输队列关闭";
inline constexpr std::string_view kDeviceChanged = "设备已断开或授权已变更";
inline constexpr std::string_view kContentCheckFailed = "素材检查任务异常";
inline constexpr std::string_view kAssetBusyOrUnreadable = "素材被占用或不可读";
inline constexpr std::string_view kAssetReadFailed = "素材读取失败";
inline constexpr std::string_view kAssetContentChanged = "素材内容已变化，请重新导入后发送";
inline constexpr std::string_view kAdbUnavailable = "ADB传输服务不可用";
inline constexpr std::string_view kPhoneFolderNotWritable = "手机目录不可写";
inline constexpr std::string_view kPushEndpointUnavailable = "设备传输端点尚未授权或已断开";
inline constexpr std::string_view kPushNotStarted = "无法启动本地传输";
inline constexpr std::string_view kNoProgressPipe = "无法读取传输进度";
inline constexpr std::string_view kNoStatusPipe = "无法读取传输状态";
inline constexpr std::string_view kAssetUnreadable = "素材不可读";
inline constexpr std::string_view kProgressBroken = "传输进度中断";
inline constexpr std::string_view kStatusBroken = "传输状态中断";
inline constexpr std::string_view kPushProcessFailed = "传输进程异常";
inline constexpr std::string_view kPushFailed = "USB文件传输失败，请检查手机连接和剩余空间";
inline constexpr std::string_view kPushTimedOut = "传输超时，请重试";
inline constexpr std::string_view kFinalNameFailed = "手机文件完成保存失败";
// The error of a transfer whose push broke off with an exception that says nothing.
inline constexpr std::string_view kTransferBroke = "传输任务异常中断";

// The last percentage of a chunk of adb's output: the digits nearest before its last "%", when
// they read as a number from 0 to 100.
std::optional<std::uint32_t> parse_push_progress(std::string_view text);

// The extension a pushed copy keeps: the text after the last dot of the file name, its case
// kept ("" for a name ending in a dot), "bin" when there is none.
std::string remote_extension(const std::filesystem::path& local_path);

// The file as verified: open without following a link, its digest checked through that very
// descriptor, and its size and times then, so that a change before the push ends shows.
struct VerifiedFile {
  fs::UniqueFd descriptor;
  struct stat verified {};
};

// Checks the path, opens it and compares its SHA-256 with `expected_hash`, looking at the stop
// before each 64 KiB read. Blocking.
Result<VerifiedFile> verify_asset_content(std::string_view local_path,
                                          std::string_view expected_hash,
                                          const async::StopToken& stop,
                                          const shell::PathPolicySettings& policy);

struct TransferJob {
  std::string transfer_id;
  std::string asset_id;
  std::string device_id;
  std::string serial;
  std::filesystem::path local_path;
  async::StopToken stop;
};

// The whole job up to its stored outcome and its removal from the registry. `center` and `app`
// outlive it.
boost::asio::awaitable<void> run_transfer_job(PublishCenter& center, shell::AppHandle& app,
                                              TransferJob job);

} // namespace kavro::publish
