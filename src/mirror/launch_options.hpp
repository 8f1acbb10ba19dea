#pragma once

// The server's launch line on the phone and every option set the program starts it with. The
// words reach the phone's shell unquoted, so none of them may hold anything the shell acts on:
// they are fixed words and decimal numbers, and encoder names pass `is_encoder_name` first.

#include "mirror/stream_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::mirror {

inline constexpr std::string_view kSocketNamePrefix = "localabstract:scrcpy_";

// A session identifier drawn uniformly from 1 to 2147483647 (a generator seeded by the system).
[[nodiscard]] std::uint32_t draw_session_id();
// A uniformly random 64-bit number (the first clipboard sequence of a session or server).
[[nodiscard]] std::uint64_t draw_clipboard_sequence();
// Exactly eight lower-case hexadecimal digits: 255 is "000000ff".
[[nodiscard]] std::string session_id_text(std::uint32_t id);
// "localabstract:scrcpy_" and the identifier's eight digits.
[[nodiscard]] std::string session_socket_name(std::uint32_t id);

// "CLASSPATH=<phone path>", "app_process", "/", the main class, the version, then `options`.
[[nodiscard]] std::vector<std::string> launch_words(const std::vector<std::string>& options);
// The same words joined by single blanks: the one-line form of the launch.
[[nodiscard]] std::string launch_line(const std::vector<std::string>& options);

[[nodiscard]] std::vector<std::string> encoder_listing_options();
[[nodiscard]] std::vector<std::string> persistent_control_options(std::uint32_t session_id);
// As the persistent set, with the phone's clipboard changes not reported.
[[nodiscard]] std::vector<std::string> temporary_clipboard_options(std::uint32_t session_id);
[[nodiscard]] std::vector<std::string> audio_capture_options(std::uint32_t session_id,
                                                             std::uint32_t bit_rate);
[[nodiscard]] std::vector<std::string> video_capture_options(std::uint32_t session_id,
                                                             const VideoStreamConfig& config);

// One case of an encoder experiment.
struct EncoderExperimentCase {
  std::uint16_t max_size = 0;
  std::uint32_t bit_rate = 0;
  std::uint16_t key_frame_interval = 1;
  bool profile_and_level = false;
  std::optional<std::uint16_t> max_fps;
  std::optional<std::string> encoder;
};
[[nodiscard]] std::vector<std::string>
encoder_experiment_options(std::uint32_t session_id, const EncoderExperimentCase& experiment);

// "i-frame-interval=<seconds>", with ",profile=1,level=2048" when asked for.
[[nodiscard]] std::string video_codec_options(std::uint16_t key_frame_interval,
                                              bool profile_and_level);

} // namespace kavro::mirror
