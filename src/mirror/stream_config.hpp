#pragma once

// The capture settings of a phone's video and audio servers and their safety limits, checked
// before anything is placed or started.

#include "mirror/scrcpy_error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::mirror {

inline constexpr std::string_view kEmptyAdbSerial = "empty adb serial";
inline constexpr std::string_view kInvalidDimensionsOrFps = "invalid video dimensions or fps";
inline constexpr std::string_view kVideoBitrateOutOfRange = "video bitrate outside safe range";
inline constexpr std::string_view kKeyFrameIntervalOutOfRange =
    "key frame interval outside safe range";
inline constexpr std::string_view kInvalidVideoEncoderName = "invalid video encoder name";
inline constexpr std::string_view kAudioBitrateOutOfRange = "audio bitrate outside safe range";

struct VideoStreamConfig {
  std::string adb_serial;
  std::optional<std::string> video_encoder;
  std::chrono::nanoseconds startup_timeout{};
  std::uint32_t bit_rate = 0;
  std::uint16_t max_size = 0;
  std::uint16_t max_fps = 0;
  std::uint16_t key_frame_interval = 0;
};

struct AudioStreamConfig {
  std::string adb_serial;
  std::chrono::nanoseconds startup_timeout{};
  std::uint32_t bit_rate = 0;
};

// An encoder name the server prints and accepts: ASCII letters, digits, "-", "." and "_".
[[nodiscard]] bool is_encoder_name(std::string_view name);

// The first refused setting, in the order serial, size and frame rate, bit rate, key-frame
// interval, encoder name (only when given), as the not-ready kind.
ScrcpyResult<void> validate_video_stream_config(const VideoStreamConfig& config);
// Serial, then bit rate.
ScrcpyResult<void> validate_audio_stream_config(const AudioStreamConfig& config);

} // namespace kavro::mirror
