#include "host/capture/detail/server_start.hpp"

#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"

#include <system_error>

namespace kavro::host {
namespace {

namespace stdfs = std::filesystem;
using mirror::ScrcpyError;

bool is_file(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

} // namespace

mirror::ScrcpyResult<void> check_packaged_files(const stdfs::path& adb_path,
                                                const stdfs::path& server_path) {
  if (!is_file(adb_path))
    return mirror::fail(ScrcpyError::adb_missing());
  if (!is_file(server_path))
    return mirror::fail(ScrcpyError::server_missing());
  return {};
}

boost::asio::awaitable<mirror::ScrcpyResult<ForwardedPort>>
place_and_forward(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                  stdfs::path server_path, std::string serial) {
  if (auto present = check_packaged_files(adb.adb_path, server_path); !present)
    co_return mirror::fail(present.error());
  if (auto placed =
          co_await mirror::ensure_scrcpy_server_on_device(push_locks, adb, server_path, serial);
      !placed)
    co_return mirror::fail(placed.error());
  auto port = mirror::reserve_local_port();
  if (!port)
    co_return mirror::fail(port.error());
  const auto session_id = mirror::draw_session_id();
  if (auto forwarded = co_await mirror::create_adb_forward(adb, serial, *port, session_id);
      !forwarded)
    co_return mirror::fail(forwarded.error());
  co_return ForwardedPort{*port, session_id};
}

} // namespace kavro::host
