#pragma once

// The scrcpy server file: where the packaged copy lies on this machine and where it goes on the
// phone, the server version and main class every launch names.

#include "core/result.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::string_view kServerVersion = "3.3.4";
inline constexpr std::string_view kServerClass = "com.genymobile.scrcpy.Server";
inline constexpr std::string_view kPhoneServerPath = "/data/local/tmp/zelt-scrcpy-server.jar";
inline constexpr std::string_view kPackagedServerFile = "vendor/scrcpy/scrcpy-server";
inline constexpr std::string_view kServerFileMissing = "未找到内置 scrcpy-server，请重新安装Kavro";

// An existing file, not a folder (links followed): what every path to adb or the server file
// must name.
[[nodiscard]] bool is_existing_file(const std::filesystem::path& path);

// `AdbMissing` unless the adb path is an existing file, then `ServerMissing` likewise. The files
// are looked at on the blocking pool of the runtime that runs the caller: the engine's starts run
// on threads that serve many phones (a capture thread, the interactive thread), which never wait
// on the disk.
boost::asio::awaitable<ScrcpyResult<void>> check_tool_files(std::filesystem::path adb_path,
                                                            std::filesystem::path server_path);

// Where to look for the packaged server file.
struct ServerFileSearch {
  // The application's resource folder (the folder of the executable), or why it is unknown.
  Result<std::filesystem::path> resource_folder;
  // The development checkout recorded by the build; none in an installed-program build, so an
  // installed program never picks up a file from some folder that merely has the checkout's name.
  std::optional<std::filesystem::path> development_checkout;
};

// This process's search: the running executable's folder and, in development builds only, the
// build's checkout.
ServerFileSearch process_server_file_search();

// The first of "<resource folder>/vendor/scrcpy/scrcpy-server" and
// "<checkout>/vendor/scrcpy/scrcpy-server" that is an existing file (not a folder); an unknown
// resource folder fails at once. Every failure is kServerFileMissing.
Result<std::filesystem::path> packaged_scrcpy_server_path(const ServerFileSearch& search);
Result<std::filesystem::path> packaged_scrcpy_server_path();

} // namespace kavro::mirror
