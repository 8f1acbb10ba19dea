/*
 * Refuses a video request the chosen backend cannot carry, without sending anything. The general
 * limits come first, then the rules of the backend held in the variant; a native adapter is told
 * apart further by its adapter_id. Where a request builder is called it serves as a trial: its
 * error is passed on and the built request thrown away.
 */
#include "ai/video/detail/capability_checks.hpp"

#include "ai/records/video_task.hpp"
#include "ai/video/detail/request_limits.hpp"
#include "ai/video/detail/submit_requests.hpp"

namespace kavro::ai {

namespace {

template <class T> Status only_error(const Result<T>& dry_run) {
  if (!dry_run)
    return std::unexpected(dry_run.error());
  return {};
}

Status capability_refused(std::string_view text) {
  return fail(text);
}

Status check_native(const VideoAdapter& adapter, const VideoGenerationRequest& request) {
  // Decided before the general test for advanced inputs, because Veo has its own rules for frames
  // and reference images.
  if (adapter.adapter_id == "google-veo")
    return check_veo_request(adapter, request);
  const bool advanced = has_advanced_video_inputs(request);
  if (adapter.adapter_id == "generic-video") {
    // Advanced inputs need a body template to place them; without such inputs nothing more is
    // asked of this adapter here.
    if (advanced && !(adapter.config && adapter.config->body_template))
      return capability_refused(kAdvancedNeedsTemplate);
    return {};
  }
  if (advanced)
    return capability_refused(kAdvancedInputsUnsupported);
  return only_error(
      build_video_submit_request(adapter, request.prompt, request.aspect_ratio, request.duration));
}

} // namespace

Status check_video_capabilities(const VideoBackend& backend,
                                const VideoGenerationRequest& request) {
  if (auto limits = check_video_request_limits(request); !limits)
    return limits;
  if (const auto* native = std::get_if<VideoAdapter>(&backend))
    return check_native(*native, request);
  // From here on the backend is not a VideoAdapter, and none of the remaining kinds takes advanced
  // inputs.
  if (has_advanced_video_inputs(request))
    return capability_refused(kAdvancedInputsUnsupported);
  if (std::holds_alternative<OpenAiVideoAdapter>(backend))
    return only_error(build_openai_video_request("configured-model", request.prompt,
                                                 request.aspect_ratio, request.duration));
  if (std::holds_alternative<FalKlingAdapter>(backend))
    return only_error(
        build_fal_kling_request(request.prompt, request.aspect_ratio, request.duration));
  // No trial build in the remaining case: the aspect ratio alone is tested.
  return only_error(aspect_composition_hint(request.aspect_ratio));
}

Status check_veo_request(const VideoAdapter& adapter, const VideoGenerationRequest& request) {
  if (auto dry = build_video_submit_request(adapter, request.prompt, request.aspect_ratio,
                                            request.duration);
      !dry)
    return std::unexpected(dry.error());
  // Presence counts, not the value: audio_enabled held as false is refused as well.
  if (request.width || request.height || request.fps || request.quality ||
      !request.reference_videos.empty() || !request.reference_audio.empty() ||
      request.source_video || request.audio_enabled || !request.provider_options.is_null())
    return capability_refused(kVeoExtensionsUnsupported);
  const std::size_t images = request.reference_images.size();
  const bool first = request.first_frame.has_value();
  const bool last = request.last_frame.has_value();
  // A first frame may stand alone, a last frame may not; reference images exclude both.
  if (images > 3 || (last && !first))
    return capability_refused(kVeoReferenceModes);
  if (images > 0 && (first || last))
    return capability_refused(kVeoReferenceModes);
  if ((images > 0 || first) && !adapter.model.starts_with("veo-3.1"))
    return capability_refused(kVeoImagesNeedVeo31);
  // A first frame alone falls to the second branch, where 1080p still needs eight seconds but 720p
  // does not.
  if (images > 0 || (first && last)) {
    if (request.duration != 8)
      return capability_refused(kVeoNeedsEightSeconds);
  } else if (request.resolution == "1080p" && request.duration != 8) {
    return capability_refused(kVeoNeedsEightSeconds);
  }
  if (request.resolution && *request.resolution != "720p" && *request.resolution != "1080p")
    return capability_refused(kVeoResolutionUnsupported);
  return {};
}

} // namespace kavro::ai
