#pragma once

// Browsing a local phone's shared storage: one folder's listing, one file's size and kind, and
// one picture of at most 25 MiB fetched for preview through a staging file under the runtime
// root.

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::toolbox {

inline constexpr std::string_view kInvalidDeviceFilePath = "设备文件路径无效";
inline constexpr std::string_view kInvalidDeviceImagePath = "设备图片路径无效";
inline constexpr std::string_view kNotPreviewable = "该文件不是支持预览的图片";
inline constexpr std::string_view kListFolderFailed = "读取设备目录失败";
inline constexpr std::string_view kFileInfoFailed = "读取文件信息失败";
inline constexpr std::string_view kInvalidFileSize = "设备返回的文件大小无效";
inline constexpr std::string_view kImageSizeFailed = "读取图片大小失败";
inline constexpr std::string_view kInvalidImageSize = "图片大小无效";
inline constexpr std::string_view kImageOutOfBounds = "图片为空或超过25MB预览上限";
inline constexpr std::string_view kPreviewCacheFailed = "创建预览缓存失败";
inline constexpr std::string_view kPreviewPathNotUtf8 = "预览缓存路径无法编码";
inline constexpr std::string_view kImagePullFailed = "读取设备图片失败";
inline constexpr std::string_view kPreviewReadFailed = "读取预览图片失败";
inline constexpr std::string_view kImageIncomplete = "图片传输不完整";

inline constexpr std::uint64_t kMaxPreviewBytes = 26'214'400;
inline constexpr std::string_view kPreviewFolder = "preview-cache";

struct DeviceFileEntry {
  std::string name;
  std::string path;
  bool isDirectory = false;

  static constexpr auto json_record =
      json::record("struct DeviceFileEntry", json::field("name", &DeviceFileEntry::name),
                   json::field("path", &DeviceFileEntry::path),
                   json::field("isDirectory", &DeviceFileEntry::isDirectory));
};

struct DeviceFileInfo {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string kind;
  std::string extension;

  static constexpr auto json_record = json::record(
      "struct DeviceFileInfo", json::field("name", &DeviceFileInfo::name),
      json::field("path", &DeviceFileInfo::path), json::field("size", &DeviceFileInfo::size),
      json::field("kind", &DeviceFileInfo::kind),
      json::field("extension", &DeviceFileInfo::extension));
};

// The entries of `ls -1Ap` output under `folder`: folders first, then by lower-cased name,
// equal names in the phone's order.
std::vector<DeviceFileEntry> parse_folder_listing(std::string_view output, std::string_view folder);

// The lowered extension of a path's last component ('/' and '\' separate); none for a name
// without a dot, one whose only dot leads, and "..".
std::optional<std::string> device_file_extension(std::string_view path);
// "图片", "视频" or "普通文件".
std::string_view device_file_kind(const std::optional<std::string>& extension);

// Trimmed; an optional '+' and ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_device_size(std::string_view output);

boost::asio::awaitable<Result<std::vector<DeviceFileEntry>>>
list_local_device_files(device::LocalDevices devices, std::string device_id, std::string path,
                        device::DeviceAdbLimits limits = {});
boost::asio::awaitable<Result<DeviceFileInfo>>
query_local_device_file_info(device::LocalDevices devices, std::string device_id, std::string path,
                             device::DeviceAdbLimits limits = {});
boost::asio::awaitable<Result<std::vector<std::uint8_t>>>
read_local_device_image(device::LocalDevices devices, std::string device_id, std::string path,
                        device::DeviceAdbLimits limits = {});

} // namespace kavro::toolbox
