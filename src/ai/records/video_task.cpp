/*
 * Tells whether a stored video task is still active and digests the paid inputs so that a later
 * job can recognise them. video_input_fingerprint hashes one of two texts, chosen by whether
 * has_advanced_video_inputs finds an optional input. A change to either text changes its digest,
 * and fingerprints already stored would stop matching.
 */
#include "ai/records/video_task.hpp"

#include "core/crypto.hpp"

#include <algorithm>
#include <array>

namespace kavro::ai {

bool is_active_video_task_state(std::string_view state) {
  constexpr std::array active = {video_task_state::submitting, video_task_state::queued,
                                 video_task_state::processing, video_task_state::downloading};
  return std::ranges::find(active, state) != active.end();
}

std::string video_service_key(std::string_view provider_id, std::string_view protocol,
                              std::string_view video_model) {
  std::string key(provider_id);
  key += ':';
  key += protocol;
  key += ':';
  key += video_model;
  return key;
}

std::string basic_input_fingerprint(std::string_view key, std::string_view prompt,
                                    std::string_view aspect_ratio, std::uint32_t duration_seconds) {
  std::string text(key);
  // Appended as a character, since the string literal "\0" would add nothing; the NUL keeps prompt
  // "ab" with ratio "c" apart from prompt "a" with ratio "bc".
  text += '\0';
  text += prompt;
  text += '\0';
  text += aspect_ratio;
  text += '\0';
  text += std::to_string(duration_seconds);
  return crypto::sha256_hex(text);
}

bool has_advanced_video_inputs(const VideoGenerationRequest& request) {
  // A set optional counts whatever it holds, so audio_enabled set to false or a seed of 0 is
  // already an advanced input.
  return request.negative_prompt || request.width || request.height || request.fps ||
         request.quality || request.resolution || request.seed || request.first_frame ||
         request.last_frame || request.source_video || request.audio_enabled ||
         !request.reference_images.empty() || !request.reference_videos.empty() ||
         !request.reference_audio.empty() || !request.provider_options.is_null();
}

std::string video_input_fingerprint(std::string_view key, const VideoGenerationRequest& request,
                                    std::string_view prompt, std::string_view aspect_ratio,
                                    std::uint32_t duration_seconds) {
  if (!has_advanced_video_inputs(request))
    return basic_input_fingerprint(key, prompt, aspect_ratio, duration_seconds);
  // The separate prompt, ratio and duration play no part on this path; the request's own members
  // are hashed instead.
  std::string text(key);
  write_video_generation_request_compact(request, text);
  return crypto::sha256_hex(text);
}

} // namespace kavro::ai
