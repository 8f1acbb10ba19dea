#pragma once

// The download of one finished video into a file chosen by the caller: at most 512 MiB, written
// as it arrives through a working file beside the destination, so the destination only ever
// holds the previous file or the whole new video. A key goes only with the first request and
// only to the origin the caller names; redirects never carry it.

#include "ai/tasks/adapters.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/mapping_media.hpp"
#include "ai/transport/policy.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kDownloadUnanswered = "视频下载失败；原任务可恢复";
inline constexpr std::string_view kDownloadTooManyRedirects = "视频下载重定向过多";
inline constexpr std::string_view kDownloadCredentialOrigin = "下载认证来源无效";
inline constexpr std::string_view kDownloadRedirectInvalid = "下载重定向无效";
inline constexpr std::string_view kDownloadLocationInvalid = "下载地址无效";
inline constexpr std::string_view kDownloadStatusFailed = "下载视频失败，原任务已保留";
inline constexpr std::string_view kDownloadAnnouncedTooLarge = "视频超过 512 MB 安全上限";
inline constexpr std::string_view kDownloadUncreatable = "无法保存视频";
inline constexpr std::string_view kDownloadReceivedTooLarge = "视频超过安全上限";
inline constexpr std::string_view kDownloadWriteFailed = "视频写入失败";
inline constexpr std::string_view kDownloadInterrupted = "视频下载中断";
inline constexpr std::string_view kDownloadNotMp4 = "下载结果不是 MP4";
inline constexpr std::string_view kDownloadSyncFailed = "视频落盘失败";
inline constexpr std::string_view kDownloadRenameFailed = "视频文件保存失败";

inline constexpr int kMaxDownloadRequests = 4;

enum class CredentialHeader { bearer, goog_api_key };

struct DownloadCredential {
  // Compared by scheme, host and port (a default port counts as given).
  url::Url origin;
  ApiKey api_key;
  CredentialHeader header = CredentialHeader::bearer;
};

struct VideoDownload {
  url::Url source;
  std::optional<DownloadCredential> credential;
  std::filesystem::path destination;
  NetworkPermissions permissions;
};

// The destination is written under its lock in `targets`.
boost::asio::awaitable<Status> download_video_result(VideoDownload download,
                                                     VideoTargetLocks& targets,
                                                     const TransportSettings& settings);

// The downloader of a synchronous provider's video link: anonymous, with the connection's
// permissions; `targets` outlives it.
DownloadVideoResult anonymous_video_downloader(TransportSettings settings,
                                               VideoTargetLocks& targets);

} // namespace kavro::ai
