#pragma once

// Starting one raw H.264 stream on a phone for one capture run or one encoder experiment case:
// checks, the server placed, a fresh forward, the server in raw mode, and the wait for its first
// byte. A start that fails leaves neither a server nor a forward behind.

#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_error.hpp"
#include "mirror/server_session.hpp"
#include "mirror/stream_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kInvalidExperimentOptions = "invalid encoder experiment options";
inline constexpr std::chrono::seconds kExperimentStreamReadyLimit{20};

boost::asio::awaitable<mirror::ScrcpyResult<mirror::VideoServerSession>>
start_video_stream(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                   std::filesystem::path server_path, mirror::VideoStreamConfig config);

// The same start with one experiment case's options beside the phone's ordinary capture: files
// first, then the options, then the server placed and forwarded under a session id of its own.
boost::asio::awaitable<mirror::ScrcpyResult<mirror::VideoServerSession>>
start_experiment_video_stream(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                              std::filesystem::path server_path, std::string serial,
                              mirror::EncoderExperimentCase options,
                              std::chrono::nanoseconds ready_limit = kExperimentStreamReadyLimit);

} // namespace kavro::host
