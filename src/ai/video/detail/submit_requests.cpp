/*
 * Builds the path and JSON body of a create-task request from an adapter's id, model and the job's
 * basic inputs. build_video_submit_request composes the prompt once, then picks the adapter's
 * branch, which refuses unsupported shapes before it builds anything. Runway requests are also
 * checked against a built-in catalogue, and an id without a branch falls through to the user's
 * field mapping or template. No state is kept between calls, so a dry run and the real submission
 * get the same request from the same inputs.
 */
#include "ai/video/detail/submit_requests.hpp"

#include "ai/transport/safe_mapping.hpp"
#include "ai/video/detail/runway_catalogue_text.hpp"
#include "core/json/reader.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {

namespace {

Result<VideoSubmitRequest> refused_submit(std::string_view text) {
  return fail(text);
}

// Yields [{"text": prompt, "type": "text"}]. The explicit array call keeps the single object
// wrapped in a list, the form both the Ark and MiniMax bodies use.
json::Value text_content(const std::string& prompt) {
  return json::Value::array({{{"text", prompt}, {"type", "text"}}});
}

Result<VideoSubmitRequest> runway_request(std::string_view model, const std::string& prompt,
                                          std::string_view ratio, std::uint32_t duration) {
  auto catalogue = runway_model_catalogue();
  if (!catalogue || !catalogue->is_object())
    return refused_submit(kRunwayCatalogueUnavailable);
  // A listed model accepts only the ratios in its own mapping. An unlisted one gets two fixed
  // sizes, so "16:9" becomes "1280:720" while "1:1" is refused.
  const json::Value* entry = json::find_member(*catalogue, model);
  std::optional<std::string> provider_ratio;
  if (entry) {
    const json::Value* mapping = json::find_member(*entry, "ratioMapping");
    const json::Value* mapped = mapping ? json::find_member(*mapping, ratio) : nullptr;
    if (mapped && mapped->is_string())
      provider_ratio = mapped->get<std::string>();
  } else if (ratio == "16:9") {
    provider_ratio = "1280:720";
  } else if (ratio == "9:16") {
    provider_ratio = "720:1280";
  }
  if (!provider_ratio)
    return refused_submit(kRunwayRatioUnsupported);
  // Counts Unicode scalars, not bytes: 1000 Chinese characters pass although they take 3000 bytes
  // in UTF-8. The text measured is the composed prompt, so whatever composing adds uses up part of
  // the limit.
  if (text::scalar_count(prompt) > kMaxRunwayPromptScalars)
    return refused_submit(kRunwayEntryIncompatible);
  // Only a listed model has its duration checked. An entry whose "durations" is missing, empty or
  // not an array refuses each duration instead of allowing it.
  if (entry) {
    const json::Value* durations = json::find_member(*entry, "durations");
    bool listed = false;
    if (durations && durations->is_array()) {
      // The type test comes before the conversion, so a negative, fractional or text entry is
      // passed over and does not match.
      for (const json::Value& seconds : *durations)
        listed =
            listed || (seconds.is_number_unsigned() && seconds.get<std::uint64_t>() == duration);
    }
    if (!listed)
      return refused_submit(kRunwayEntryIncompatible);
  }
  json::Value body = {{"duration", duration},
                      {"model", std::string(model)},
                      {"promptText", prompt},
                      {"ratio", *provider_ratio}};
  // The resolution is sent only when the catalogue entry gives it as a string; an unlisted model's
  // body has no such member.
  if (const json::Value* resolution = entry ? json::find_member(*entry, "resolution") : nullptr;
      resolution && resolution->is_string())
    body["resolution"] = *resolution;
  return VideoSubmitRequest{"v1/text_to_video", std::move(body)};
}

Result<VideoSubmitRequest> generic_request(const VideoAdapter& adapter, const std::string& prompt,
                                           std::string_view ratio, std::uint32_t duration) {
  if (!adapter.config)
    return refused_submit(kGenericVideoConfigMissing);
  const GenericVideoConfig& config = *adapter.config;
  VideoSubmitRequest request{config.submit_endpoint, json::Value::object()};
  // A template decides the whole body, and the mapped field names below are then not used.
  if (config.body_template) {
    TemplateVariables variables;
    variables["MODEL"] = adapter.model;
    variables["PROMPT"] = prompt;
    variables["ASPECT_RATIO"] = std::string(ratio);
    variables["DURATION"] = duration;
    auto body = expand_request_template(*config.body_template, variables);
    if (!body)
      return std::unexpected(body.error());
    request.body = std::move(*body);
    return request;
  }
  // Each pair points at a path held in the config, so the adapter must stay alive through the
  // loop.
  const std::pair<const std::string*, json::Value> fields[] = {
      {&config.model_field, adapter.model},
      {&config.prompt_field, prompt},
      {&config.ratio_field, std::string(ratio)},
      {&config.duration_field, duration},
  };
  // The fields are placed one by one into the same body, in the order above, and the first path
  // that cannot be set refuses the request.
  for (const auto& [path, value] : fields) {
    if (auto placed = set_mapped_field(request.body, *path, value); !placed)
      return std::unexpected(placed.error());
  }
  return request;
}

} // namespace

// The text is parsed anew on each call, so the caller owns its copy and must handle a parse
// failure, as runway_request does.
Result<json::Value> runway_model_catalogue() {
  return json::parse(kRunwayCatalogueText);
}

Result<VideoSubmitRequest> build_video_submit_request(const VideoAdapter& adapter,
                                                      std::string_view prompt,
                                                      std::string_view aspect_ratio,
                                                      std::uint32_t duration) {
  // The branches use the composed prompt, not the raw argument, so a new adapter should take p as
  // well.
  auto composed = compose_video_prompt(prompt, aspect_ratio);
  if (!composed)
    return std::unexpected(composed.error());
  const std::string& p = *composed;
  const std::string ratio(aspect_ratio);
  const std::string& m = adapter.model;
  const std::string_view id = adapter.adapter_id;
  if (id == "wan-video") {
    // Both ends are included: 2 and 15 pass, 1 and 16 are refused.
    if (duration < 2 || duration > 15)
      return refused_submit(kWanDurationUnsupported);
    return VideoSubmitRequest{"api/v1/services/aigc/video-generation/video-synthesis",
                              {{"input", {{"prompt", p}}},
                               {"model", m},
                               {"parameters",
                                {{"duration", duration},
                                 {"prompt_extend", true},
                                 {"ratio", ratio},
                                 {"resolution", "720P"}}}}};
  }
  if (id == "ark-video") {
    if (duration < 2 || duration > 15)
      return refused_submit(kArkDurationUnsupported);
    return VideoSubmitRequest{"contents/generations/tasks",
                              {{"content", text_content(p)},
                               {"duration", duration},
                               {"model", m},
                               {"ratio", ratio},
                               {"resolution", "720p"}}};
  }
  if (id == "google-veo") {
    // Only the square ratio is turned away here; any other ratio string is passed on as given. Of
    // the durations, 4, 6 and 8 pass, so 5 is refused even though it lies in between.
    if (ratio == "1:1" || (duration != 4 && duration != 6 && duration != 8))
      return refused_submit(kVeoShapeUnsupported);
    return VideoSubmitRequest{
        "v1beta/models/" + m + ":predictLongRunning",
        {{"instances", json::Value::array({{{"prompt", p}}})},
         {"parameters",
          {{"aspectRatio", ratio}, {"durationSeconds", duration}, {"resolution", "720p"}}}}};
  }
  if (id == "luma-video") {
    if (duration != 5 && duration != 10)
      return refused_submit(kLumaDurationUnsupported);
    // The duration travels as text with its unit, so 5 is sent as "5s".
    return VideoSubmitRequest{
        "generations",
        {{"aspect_ratio", ratio},
         {"model", m},
         {"prompt", p},
         {"type", "video"},
         {"video", {{"duration", std::to_string(duration) + "s"}, {"resolution", "720p"}}}}};
  }
  if (id == "google-omni") {
    if (ratio == "1:1")
      return refused_submit(kOmniSquareUnsupported);
    // The length is asked for in the prompt text only: 8 adds a last line "Target duration: 8
    // seconds." No duration is checked in this branch.
    return VideoSubmitRequest{
        "v1beta/interactions",
        {{"input", p + "\nTarget duration: " + std::to_string(duration) + " seconds."},
         {"model", m},
         {"response_format",
          {{"aspect_ratio", ratio},
           {"delivery", "uri"},
           {"resolution", "720p"},
           {"type", "video"}}}}};
  }
  // The ratio, prompt length and duration rules depend on the model, so runway_request applies
  // them.
  if (id == "runway-video")
    return runway_request(m, p, ratio, duration);
  if (id == "minimax-video") {
    if (duration < 5 || duration > 15)
      return refused_submit(kMinimaxDurationUnsupported);
    return VideoSubmitRequest{"v2/video_generation",
                              {{"content", text_content(p)},
                               {"duration", duration},
                               {"model", m},
                               {"ratio", ratio},
                               {"resolution", "768P"}}};
  }
  if (id == "kling-compatible") {
    if (duration != 5 && duration != 10)
      return refused_submit(kKlingDurationUnsupported);
    // The duration is sent as a string, "5" or "10", and the model goes under "model_name" instead
    // of "model".
    return VideoSubmitRequest{"videos/text2video",
                              {{"aspect_ratio", ratio},
                               {"duration", std::to_string(duration)},
                               {"mode", "std"},
                               {"model_name", m},
                               {"prompt", p}}};
  }
  // Any id not matched above ends here, so a mistyped adapter id is treated as a generic one and
  // is refused if it has no config.
  return generic_request(adapter, p, ratio, duration);
}

} // namespace kavro::ai
