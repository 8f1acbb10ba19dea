/*
 * Bounds a video request before it reaches a backend and lays its fields out as named template
 * variables. The check returns the first failure, going from plain sizes and ranges through the
 * aspect ratio and embedded secrets to the length of the provider options and the quality texts.
 * The variables are copied out without a check of their own.
 */
#include "ai/video/detail/request_limits.hpp"

#include "ai/tasks/adapters.hpp"
#include "ai/transport/metadata_checks.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {

namespace {

// An absent value passes; both bounds belong to the range, so a width of 64 or 4096 is accepted
// and 4097 is not.
template <class T> bool within(const std::optional<T>& value, T low, T high) {
  return !value || (*value >= low && *value <= high);
}

bool within_safety_limits(const VideoGenerationRequest& request) {
  // Text sizes count UTF-8 bytes, not characters: a Chinese character usually takes three, so 8000
  // bytes hold about 2666 of them.
  return !text::is_blank(request.prompt) && request.prompt.size() <= kMaxVideoPromptBytes &&
         !request.model.empty() && request.model.size() <= kMaxVideoModelBytes &&
         request.duration >= 1 && request.duration <= 60 &&
         within<std::uint32_t>(request.width, 64, 4096) &&
         within<std::uint32_t>(request.height, 64, 4096) &&
         within<std::uint32_t>(request.fps, 1, 120) &&
         (!request.negative_prompt || request.negative_prompt->size() <= kMaxNegativePromptBytes) &&
         request.reference_images.size() <= 8 && request.reference_videos.size() <= 4 &&
         request.reference_audio.size() <= 4;
}

template <class T> json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

// Gives null, not an empty string, when neither source has a value.
json::Value first_or_null(const std::optional<std::string>& preferred,
                          const std::vector<std::string>& list) {
  if (preferred)
    return *preferred;
  return list.empty() ? json::Value() : json::Value(list.front());
}

} // namespace

Status check_video_request_limits(const VideoGenerationRequest& request) {
  if (!within_safety_limits(request))
    return fail(kVideoRequestOverLimits);
  // Run for its error; the hint itself is not kept.
  if (auto hint = aspect_composition_hint(request.aspect_ratio); !hint)
    return std::unexpected(hint.error());
  if (auto clean = reject_embedded_secrets(request.provider_options); !clean)
    return clean;
  // The writer puts NaN and infinities as null, so a held value always has a text.
  if (json::write_compact(request.provider_options).size() > kMaxProviderOptionsBytes)
    return fail(kVideoOptionsTooLarge);
  // Quality and resolution share one limit and one message; 50 bytes pass, 51 fail.
  if ((request.quality && request.quality->size() > kMaxQualityBytes) ||
      (request.resolution && request.resolution->size() > kMaxQualityBytes))
    return fail(kVideoQualityInvalid);
  return {};
}

TemplateVariables video_request_variables(const VideoGenerationRequest& request) {
  // The single-address variables fall back to their list: with first_frame unset and reference
  // images b and c, IMAGE_URL is b while FIRST_FRAME stays null. A set first_frame wins over the
  // list. AUDIO_URL has no preferred field, so it is the first audio entry or null.
  return {
      {"MODEL", request.model},
      {"PROMPT", request.prompt},
      {"NEGATIVE_PROMPT", or_null(request.negative_prompt)},
      {"WIDTH", or_null(request.width)},
      {"HEIGHT", or_null(request.height)},
      {"ASPECT_RATIO", request.aspect_ratio},
      {"DURATION", request.duration},
      {"FPS", or_null(request.fps)},
      {"QUALITY", or_null(request.quality)},
      {"RESOLUTION", or_null(request.resolution)},
      {"SEED", or_null(request.seed)},
      {"REFERENCE_IMAGES", request.reference_images},
      {"REFERENCE_VIDEOS", request.reference_videos},
      {"REFERENCE_AUDIO", request.reference_audio},
      {"IMAGE_URL", first_or_null(request.first_frame, request.reference_images)},
      {"VIDEO_URL", first_or_null(request.source_video, request.reference_videos)},
      {"AUDIO_URL", first_or_null(std::nullopt, request.reference_audio)},
      {"FIRST_FRAME", or_null(request.first_frame)},
      {"LAST_FRAME", or_null(request.last_frame)},
      {"AUDIO_ENABLED", or_null(request.audio_enabled)},
      {"PROVIDER_OPTIONS", request.provider_options},
  };
}

} // namespace kavro::ai
