#pragma once

// Putting one picture or video the front end sends into a local phone's camera album: a private
// copy under the runtime root, which the camera album upload pushes and has scanned.

#include "core/result.hpp"
#include "device/album_push.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::uint64_t kMaxMediaPushBytes = device::kMaxCameraAlbumBytes;
inline constexpr std::string_view kAlbumFolder = device::kCameraAlbumFolder;
inline constexpr std::string_view kUploadsFolder = "uploads";

inline constexpr std::string_view kMediaSize = "文件为空或超过 512 MB";
inline constexpr std::string_view kUploadCacheFailed = "创建上传缓存失败";
inline constexpr std::string_view kUploadWriteFailed = "写入上传缓存失败";

// 1 to 536,870,912 bytes; the size is checked before anything else of the file.
Status check_media_push_size(std::uint64_t size);

// The name the file gets in the album: the safe media name, or the last component unchanged.
Result<std::string> album_file_name(std::string_view file_name, bool safe_media_name);

// The phone path of the pushed file, or the error text.
boost::asio::awaitable<Result<std::string>>
push_media_to_device_album(device::LocalDevices devices, std::string device_id,
                           std::string file_name, std::vector<std::uint8_t> bytes,
                           bool safe_media_name, device::DeviceAdbLimits limits = {});

boost::asio::awaitable<Result<std::string>>
upload_media_to_device(device::LocalDevices devices, std::string device_id, std::string file_name,
                       std::vector<std::uint8_t> bytes, std::optional<bool> safe_media_name,
                       device::DeviceAdbLimits limits = {});

} // namespace kavro::toolbox
