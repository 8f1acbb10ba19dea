#pragma once

// The one way a file goes into a phone's album: the folder made, the file pushed (from a path of
// this PC, or from a verified descriptor that adb inherits), given its final name, and announced
// to the media scanner. Each step is one adb command through the caller's runner and gives adb's
// own result; the callers choose their steps and put their own texts on failures.
//
// The camera album upload on top of it is the device toolbox's, which the render send of the AI
// studio takes too: a connected USB phone in its normal system, a time-stamped name in the camera
// album folder, every step's failure in the toolbox's words.

#include "adb/runner.hpp"
#include "core/result.hpp"
#include "device/device_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::device {

inline constexpr std::string_view kMediaScanAction =
    "android.intent.action.MEDIA_SCANNER_SCAN_FILE";

// Runs one adb command for the phone: the packaged runner unless a caller brings its own.
using AlbumAdbRun = std::function<boost::asio::awaitable<adb::AdbResult<std::string>>(
    adb::AdbClient client, std::string serial, std::vector<std::string> args)>;

class AlbumPush {
public:
  AlbumPush(adb::AdbClient client, std::string serial, AlbumAdbRun run = {});

  // shell mkdir -p FOLDER
  [[nodiscard]] boost::asio::awaitable<adb::AdbResult<std::string>>
  make_folder(std::string_view folder) const;
  // push LOCAL PHONE
  [[nodiscard]] boost::asio::awaitable<adb::AdbResult<std::string>>
  push_path(std::string local_path, std::string phone_path) const;
  // shell mv -- 'FROM' 'TO': each path one word for the phone's shell, whatever it holds.
  [[nodiscard]] boost::asio::awaitable<adb::AdbResult<std::string>>
  give_final_name(std::string_view from, std::string_view to) const;
  // shell am broadcast -a MEDIA_SCANNER_SCAN_FILE -d ADDRESS, the address one word for the
  // phone's shell as the caller built it.
  [[nodiscard]] boost::asio::awaitable<adb::AdbResult<std::string>>
  broadcast_scan(std::string address) const;

  [[nodiscard]] const std::string& serial() const { return serial_; }

private:
  adb::AdbClient client_;
  std::string serial_;
  AlbumAdbRun run_;
};

// The arguments of a push that adb reads from `descriptor`, which it inherits: its path in /proc
// names that very descriptor inside the child, so the phone gets the file that was verified.
std::vector<std::string> descriptor_push_args(int descriptor, std::string phone_path);

// The scanner's address of a phone path as it stands, "file://" and the path, single-quoted as one
// word for the phone's shell (`build_media_scan_uri` is the percent-encoded form).
std::string media_scan_address(std::string_view phone_path);

inline constexpr std::string_view kCameraAlbumFolder = "/sdcard/DCIM/Corvantis";
// The largest file the camera album upload takes.
inline constexpr std::uint64_t kMaxCameraAlbumBytes = 536'870'912;

inline constexpr std::string_view kPhoneUsbUnavailable = "手机 USB 连接不可用";
inline constexpr std::string_view kPhoneNotReady = "手机不在线或尚未允许 USB 调试";
inline constexpr std::string_view kAlbumFolderFailed = "创建手机相册目录失败";
inline constexpr std::string_view kUploadPathNotText = "Windows 上传缓存路径无法编码";
inline constexpr std::string_view kPushFailed = "传送文件到手机失败";
inline constexpr std::string_view kScanFailed = "刷新手机相册失败";

// Pushes the file at `local_path` into the camera album of the phone with adb serial `serial` as
// "<UTC compact time>_<album name>" and has the scanner index it, every command through `adb`
// (the private adb of the devices the serial was found in): the phone must answer "get-state"
// with "device". The phone path, or the first failure's text.
boost::asio::awaitable<Result<std::string>>
push_file_to_camera_album(adb::PrivateAdb& adb, std::string serial,
                          std::filesystem::path local_path, std::string album_name,
                          DeviceAdbLimits limits);

// The same for the file open as `descriptor` (above 2), which adb inherits and reads: the phone
// gets the file the caller opened and checked, whatever lies at its path by then. The
// descriptor must stay open until the call ends.
boost::asio::awaitable<Result<std::string>>
push_descriptor_to_camera_album(adb::PrivateAdb& adb, std::string serial, int descriptor,
                                std::string album_name, DeviceAdbLimits limits);

} // namespace kavro::device
