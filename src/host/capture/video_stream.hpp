#pragma once

// Starting one raw H.264 stream on a phone for one capture run: checks, the server placed, a
// fresh forward, the server in raw mode, and the wait for its first byte. A start that fails
// leaves neither a server nor a forward behind.

#include "mirror/scrcpy_error.hpp"
#include "mirror/server_session.hpp"
#include "mirror/stream_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace kavro::host {

using VideoStream = mirror::VideoServerSession;

boost::asio::awaitable<mirror::ScrcpyResult<VideoStream>>
start_video_stream(std::filesystem::path adb_path, std::filesystem::path server_path,
                   mirror::VideoStreamConfig config);

} // namespace kavro::host
