#pragma once

// The steps every capture server start shares: the packaged files checked, the server placed on
// the phone, a fresh local port forwarded to a fresh session identifier.

#include "mirror/placement.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kavro::host {

struct ForwardedPort {
  std::uint16_t port = 0;
  std::uint32_t session_id = 0;
};

// "adb missing" or "scrcpy server missing" first; nothing is left behind on failure.
boost::asio::awaitable<mirror::ScrcpyResult<ForwardedPort>>
place_and_forward(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                  std::filesystem::path server_path, std::string serial);

} // namespace kavro::host
