/*
 * Checks capture settings against fixed limits and stops at the first one it refuses. Nothing is
 * clamped or corrected: a setting passes as given or the whole configuration is turned down. Both
 * ends of each range are accepted.
 */
#include "mirror/stream_config.hpp"

#include "core/text/utf8.hpp"

#include <algorithm>

namespace kavro::mirror {
namespace {

std::unexpected<ScrcpyError> refuse(std::string_view message) {
  return fail(ScrcpyError::not_ready(std::string(message)));
}

bool is_encoder_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

} // namespace

bool is_encoder_name(std::string_view name) {
  // all_of is true for an empty range, so without the first test a name of no characters would
  // pass.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_encoder_name_char);
}

ScrcpyResult<void> validate_video_stream_config(const VideoStreamConfig& config) {
  if (text::is_blank(config.adb_serial))
    return refuse(kEmptyAdbSerial);
  // A max_fps of 120 passes and 121 is refused; max_size only has to be nonzero.
  if (config.max_size == 0 || config.max_fps < 1 || config.max_fps > 120) {
    return refuse(kInvalidDimensionsOrFps);
  }
  if (config.bit_rate < 100'000 || config.bit_rate > 50'000'000) {
    return refuse(kVideoBitrateOutOfRange);
  }
  if (config.key_frame_interval < 1 || config.key_frame_interval > 10) {
    return refuse(kKeyFrameIntervalOutOfRange);
  }
  // An absent encoder passes, while one that is present but empty is refused.
  if (config.video_encoder && !is_encoder_name(*config.video_encoder)) {
    return refuse(kInvalidVideoEncoderName);
  }
  return {};
}

ScrcpyResult<void> validate_audio_stream_config(const AudioStreamConfig& config) {
  if (text::is_blank(config.adb_serial))
    return refuse(kEmptyAdbSerial);
  if (config.bit_rate < 32'000 || config.bit_rate > 512'000) {
    return refuse(kAudioBitrateOutOfRange);
  }
  return {};
}

} // namespace kavro::mirror
