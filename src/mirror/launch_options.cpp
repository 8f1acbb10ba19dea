/*
 * Builds the words that start the server on the phone: a fixed head from launch_words, then one
 * option set of key=value words. The option builders depend on their arguments alone, while the
 * two draw functions keep one random generator per thread. A session's option set and its
 * session_socket_name must be made from the same identifier: both spell it through
 * session_id_text, and the forward finds the server by that name.
 */
#include "mirror/launch_options.hpp"

#include "mirror/server_file.hpp"

#include <fmt/format.h>
#include <random>

namespace kavro::mirror {
namespace {

using Words = std::vector<std::string>;

// Above this maximum size the encoder is asked for the baseline profile at level 2048.
constexpr std::uint16_t kProfileSuffixAbove = 360;

std::string scid_word(std::uint32_t session_id) {
  return "scid=" + session_id_text(session_id);
}

// The head shared by the video capture and the encoder experiment.
Words video_head(std::uint32_t session_id) {
  return {scid_word(session_id), "log_level=warn", "tunnel_forward=true", "audio=false",
          "control=false",       "cleanup=false",  "raw_stream=true",     "video_codec=h264"};
}

// The persistent and the temporary set differ in clipboard_autosync alone, so a change to another
// word here reaches both.
Words control_options(std::uint32_t session_id, bool clipboard_autosync) {
  return {scid_word(session_id),
          "log_level=warn",
          "tunnel_forward=true",
          "video=false",
          "audio=false",
          "control=true",
          clipboard_autosync ? "clipboard_autosync=true" : "clipboard_autosync=false",
          "cleanup=false",
          "send_device_meta=false",
          "send_dummy_byte=true"};
}

} // namespace

std::uint32_t draw_session_id() {
  // Seeded on a thread's first draw and kept for that thread, so concurrent draws need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Both ends are included: zero is never drawn, and the top value is 7fffffff, the largest
  // positive signed 32-bit number.
  return std::uniform_int_distribution<std::uint32_t>(1, 2147483647)(generator);
}

std::uint64_t draw_clipboard_sequence() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

std::string session_id_text(std::uint32_t id) {
  // Zero padding keeps the width fixed, so 4096 gives "00001000"; a 32-bit value never needs a
  // ninth digit.
  return fmt::format("{:08x}", id);
}

std::string session_socket_name(std::uint32_t id) {
  return std::string(kSocketNamePrefix) + session_id_text(id);
}

Words launch_words(const Words& options) {
  Words words{"CLASSPATH=" + std::string(kPhoneServerPath), "app_process", "/",
              std::string(kServerClass), std::string(kServerVersion)};
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

std::string launch_line(const Words& options) {
  return fmt::format("{}", fmt::join(launch_words(options), " "));
}

// Takes no session identifier and names no tunnel, because a listing runs without a forward.
Words encoder_listing_options() {
  return {"log_level=info", "list_encoders=true", "cleanup=false"};
}

Words persistent_control_options(std::uint32_t session_id) {
  return control_options(session_id, true);
}

Words temporary_clipboard_options(std::uint32_t session_id) {
  return control_options(session_id, false);
}

Words audio_capture_options(std::uint32_t session_id, std::uint32_t bit_rate) {
  return {scid_word(session_id),
          "log_level=warn",
          "tunnel_forward=true",
          "video=false",
          "audio=true",
          "audio_codec=opus",
          fmt::format("audio_bit_rate={}", bit_rate),
          "control=false",
          "cleanup=false",
          "send_device_meta=false",
          "send_dummy_byte=false",
          "send_codec_meta=false",
          "send_frame_meta=true"};
}

Words video_capture_options(std::uint32_t session_id, const VideoStreamConfig& config) {
  Words words = video_head(session_id);
  words.push_back(fmt::format("max_size={}", config.max_size));
  words.push_back(fmt::format("max_fps={}", config.max_fps));
  words.push_back(fmt::format("video_bit_rate={}", config.bit_rate));
  // The comparison is strict: a max_size of 360 sends the key frame interval alone, 361 adds the
  // profile and level.
  words.push_back(
      "video_codec_options=" +
      video_codec_options(config.key_frame_interval, config.max_size > kProfileSuffixAbove));
  if (config.video_encoder)
    words.push_back("video_encoder=" + *config.video_encoder);
  return words;
}

Words encoder_experiment_options(std::uint32_t session_id,
                                 const EncoderExperimentCase& experiment) {
  Words words = video_head(session_id);
  words.push_back(fmt::format("max_size={}", experiment.max_size));
  words.push_back(fmt::format("video_bit_rate={}", experiment.bit_rate));
  words.push_back("video_codec_options=" +
                  video_codec_options(experiment.key_frame_interval, experiment.profile_and_level));
  // Unlike a capture, an experiment names max_fps only when the case sets it, and its profile
  // choice comes from the case instead of from max_size.
  if (experiment.max_fps)
    words.push_back(fmt::format("max_fps={}", *experiment.max_fps));
  if (experiment.encoder)
    words.push_back("video_encoder=" + *experiment.encoder);
  return words;
}

std::string video_codec_options(std::uint16_t key_frame_interval, bool profile_and_level) {
  // The commas keep the pairs inside one launch word: interval 2 with the flag set gives
  // "i-frame-interval=2,profile=1,level=2048".
  return fmt::format("i-frame-interval={}{}", key_frame_interval,
                     profile_and_level ? ",profile=1,level=2048" : "");
}

} // namespace kavro::mirror
