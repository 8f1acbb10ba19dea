#pragma once

// Putting one picture or video into a local phone's camera album: a private copy under the
// runtime root, pushed under a time-stamped name, then indexed by the media scanner.

#include "core/result.hpp"
#include "toolbox/toolbox_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::uint64_t kMaxMediaPushBytes = 536'870'912;
inline constexpr std::string_view kAlbumFolder = "/sdcard/DCIM/Corvantis";
inline constexpr std::string_view kUploadsFolder = "uploads";

inline constexpr std::string_view kMediaSize = "文件为空或超过 512 MB";
inline constexpr std::string_view kUploadCacheFailed = "创建上传缓存失败";
inline constexpr std::string_view kUploadWriteFailed = "写入上传缓存失败";
inline constexpr std::string_view kPhoneUsbUnavailable = "手机 USB 连接不可用";
inline constexpr std::string_view kPhoneNotReady = "手机不在线或尚未允许 USB 调试";
inline constexpr std::string_view kAlbumFolderFailed = "创建手机相册目录失败";
inline constexpr std::string_view kUploadPathNotText = "Windows 上传缓存路径无法编码";
inline constexpr std::string_view kPushFailed = "传送文件到手机失败";
inline constexpr std::string_view kScanFailed = "刷新手机相册失败";

// 1 to 536,870,912 bytes; the size is checked before anything else of the file.
Status check_media_push_size(std::uint64_t size);

// The name the file gets in the album: the safe media name, or the last component unchanged.
Result<std::string> album_file_name(std::string_view file_name, bool safe_media_name);

// The phone path of the pushed file, or the error text.
boost::asio::awaitable<Result<std::string>>
push_media_to_device_album(std::string device_id, std::string file_name,
                           std::vector<std::uint8_t> bytes, bool safe_media_name,
                           ToolboxLimits limits = {});

boost::asio::awaitable<Result<std::string>>
upload_media_to_device(std::string device_id, std::string file_name,
                       std::vector<std::uint8_t> bytes, std::optional<bool> safe_media_name,
                       ToolboxLimits limits = {});

} // namespace kavro::toolbox
