/*
 * Creates the forward as the last step that can fail, so each earlier failure can return at once
 * with no forward to remove.
 */
#include "host/capture/detail/server_start.hpp"

#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_file.hpp"

namespace kavro::host {

namespace stdfs = std::filesystem;

boost::asio::awaitable<mirror::ScrcpyResult<ForwardedPort>>
place_and_forward(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                  stdfs::path server_path, std::string serial) {
  if (auto present = co_await mirror::check_tool_files(adb.adb_path, server_path); !present)
    co_return mirror::fail(present.error());
  if (auto placed =
          co_await mirror::ensure_scrcpy_server_on_device(push_locks, adb, server_path, serial);
      !placed)
    co_return mirror::fail(placed.error());
  auto port = mirror::reserve_local_port();
  if (!port)
    co_return mirror::fail(port.error());
  // The identifier is drawn per start and belongs to this forward; the server's launch options
  // must carry the same one.
  const auto session_id = mirror::draw_session_id();
  if (auto forwarded = co_await mirror::create_adb_forward(adb, serial, *port, session_id);
      !forwarded)
    co_return mirror::fail(forwarded.error());
  // From here the caller owns the forward and has to remove it if its own start fails.
  co_return ForwardedPort{*port, session_id};
}

} // namespace kavro::host
