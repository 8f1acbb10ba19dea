#pragma once

// The phone's H.264 encoders as its scrcpy server lists them.

#include "mirror/placement.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::mirror {

inline constexpr std::string_view kEncoderQueryTimedOut = "encoder capability query timed out";
inline constexpr std::chrono::seconds kEncoderQueryLimit{20};

struct VideoEncoderInfo {
  std::string name;
  // "hardware" for "(hw)", "software" for "(sw)".
  std::optional<std::string> kind;

  friend bool operator==(const VideoEncoderInfo&, const VideoEncoderInfo&) = default;
};

// The H.264 encoder lines of a listing, in order, each name once; names with anything but ASCII
// letters, digits, "-", "." and "_" are dropped whole.
[[nodiscard]] std::vector<VideoEncoderInfo> parse_video_encoders(std::string_view text);

// Places the server and runs its listing (no forward, no port) to its end within `limit`.
boost::asio::awaitable<ScrcpyResult<std::vector<VideoEncoderInfo>>>
list_video_encoders(ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                    std::filesystem::path server_path, std::string serial,
                    std::chrono::nanoseconds limit = kEncoderQueryLimit);

} // namespace kavro::mirror
