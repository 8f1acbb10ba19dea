#pragma once

// Media answers of user-described HTTP APIs: a link to the media, the media as Base64 text, or the
// body itself; and storing a synchronous video, whose body may be large and is written to disk as
// it arrives through a temporary ".part" file beside the target.

#include "ai/records/provider_profile.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/detail/errors.hpp"
#include "ai/transport/policy.hpp"
#include "ai/transport/upload_registry.hpp"
#include "ai/transport/video_target_locks.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr AiMessage kMediaResponseTypeInvalid{AiErrorCode::response_schema_unsupported,
                                                     "媒体模型请选择URL、Base64或Binary响应"};
inline constexpr AiMessage kVideoResponseTypeInvalid{AiErrorCode::response_schema_unsupported,
                                                     "同步视频请选择URL、Base64或Binary响应"};
inline constexpr AiMessage kMediaEmptyOrPage{AiErrorCode::response_schema_unsupported,
                                             "媒体返回为空或为网页"};
inline constexpr AiMessage kMediaDownloadFailed{AiErrorCode::download_failed, "媒体下载失败"};
inline constexpr std::string_view kMediaBaseUrlInvalid = "API地址无效";
inline constexpr std::string_view kMediaLinkInvalid = "媒体地址无效";
inline constexpr std::string_view kVideoLinkInvalid = "视频地址无效";
inline constexpr std::string_view kMediaDataUriInvalid = "媒体Data URI无效";
inline constexpr std::string_view kMediaEncodingInvalid = "媒体编码无效";
inline constexpr std::string_view kMediaTooLarge = "媒体大小超过限制";
inline constexpr std::string_view kVideoBase64Invalid = "视频Base64编码无效";
inline constexpr std::string_view kVideoBase64NotMp4 = "Base64视频无效或超过25MB限制";
inline constexpr std::string_view kVideoTooLarge = "视频超过512MB限制";
inline constexpr std::string_view kVideoPartUncreatable = "无法创建视频临时文件";
inline constexpr std::string_view kVideoBodyBroken = "视频响应中断";
inline constexpr std::string_view kVideoWriteFailed = "视频落盘失败";
inline constexpr std::string_view kVideoNotMp4 = "返回内容不是有效MP4";
inline constexpr std::string_view kVideoSyncFailed = "视频保存失败";
inline constexpr std::string_view kVideoRenameFailed = "视频文件保存失败";

inline constexpr std::uint64_t kMediaReplyLimit = 31'457'280;
inline constexpr std::uint64_t kMediaLimit = 26'214'400;
inline constexpr std::uint64_t kVideoBodyLimit = 536'870'912;

// Downloads a video link to the target path under the network policy (the video generation's
// downloader; tests pass their own).
using DownloadVideoResult = std::function<boost::asio::awaitable<Status>(
    url::Url link, NetworkPermissions permissions, std::filesystem::path target)>;

// The media bytes of an image or speech request; the caller judges what they are. A mapping's
// upload files are the ones `uploads` authorised.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>>
run_http_mapping_media(const ProviderProfile& connection, std::string_view api_key,
                       std::string_view model, std::string_view prompt, UploadRegistry& uploads,
                       const TransportSettings& settings);

// The finished video of a synchronous provider, stored at `target`: a body itself under the
// target's lock in `targets`, a link through `download`.
boost::asio::awaitable<Status>
run_http_mapping_video(const ProviderProfile& connection, std::string_view api_key,
                       std::string_view model, std::string_view prompt,
                       const std::filesystem::path& target, const DownloadVideoResult& download,
                       UploadRegistry& uploads, VideoTargetLocks& targets,
                       const TransportSettings& settings);

// The texts and the working file's extension of one caller of store_video_body.
struct VideoFileTexts {
  std::string_view working_extension;
  std::string_view too_large_announced;
  std::string_view uncreatable;
  std::string_view too_large_received;
  std::string_view write_failed;
  std::string_view body_broken;
  std::string_view not_mp4;
  std::string_view sync_failed;
  std::string_view rename_failed;
};

// Streams an MP4 body of at most 512 MiB to `target` through "<stem>.<working extension>",
// holding one chunk and the 12 head bytes in memory. Saves of one target are serialised by its
// lock in `targets`, so two never share the working file; the target appears only whole, and
// after any failure no working file is left and an earlier target is untouched.
boost::asio::awaitable<Status> store_video_body(http::Response& response,
                                                const std::filesystem::path& target,
                                                const VideoFileTexts& texts,
                                                VideoTargetLocks& targets);

// Streams an MP4 body to `target` through "<stem>.part". Saves of one target are serialised by
// its lock in `targets`, so two never share the temporary file; the target appears only whole,
// and after any failure no temporary file is left and an earlier target is untouched.
boost::asio::awaitable<Status> save_video_response(http::Response& response,
                                                   const std::filesystem::path& target,
                                                   VideoTargetLocks& targets);

} // namespace kavro::ai
