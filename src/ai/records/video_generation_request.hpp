#pragma once

// The inputs of one AI video generation. The video job builds it from the scene, lets a
// provider's advanced parameters change it through its JSON value form, and digests its compact
// text when an optional input is set. Its reader refuses keys that are no field, so an advanced
// parameter of any other name is refused rather than dropped unseen.

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {

struct VideoGenerationRequest {
  std::string prompt;
  std::string model;
  std::string aspect_ratio;
  std::uint32_t duration = 0;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> quality;
  std::optional<std::string> resolution;
  std::optional<std::uint64_t> seed;
  std::vector<std::string> reference_images;
  std::vector<std::string> reference_videos;
  std::vector<std::string> reference_audio;
  std::optional<std::string> first_frame;
  std::optional<std::string> last_frame;
  std::optional<std::string> source_video;
  std::optional<bool> audio_enabled;
  json::Value provider_options;

  friend bool operator==(const VideoGenerationRequest&, const VideoGenerationRequest&) = default;

  using V = VideoGenerationRequest;
  static constexpr auto json_record =
      json::record("struct VideoGenerationRequest", json::field("prompt", &V::prompt),
                   json::field("model", &V::model), json::field("aspectRatio", &V::aspect_ratio),
                   json::field("duration", &V::duration),
                   json::optional_field("negativePrompt", &V::negative_prompt),
                   json::optional_field("width", &V::width),
                   json::optional_field("height", &V::height), json::optional_field("fps", &V::fps),
                   json::optional_field("quality", &V::quality),
                   json::optional_field("resolution", &V::resolution),
                   json::optional_field("seed", &V::seed),
                   json::optional_field("referenceImages", &V::reference_images),
                   json::optional_field("referenceVideos", &V::reference_videos),
                   json::optional_field("referenceAudio", &V::reference_audio),
                   json::optional_field("firstFrame", &V::first_frame),
                   json::optional_field("lastFrame", &V::last_frame),
                   json::optional_field("sourceVideo", &V::source_video),
                   json::optional_field("audioEnabled", &V::audio_enabled),
                   json::optional_field("providerOptions", &V::provider_options))
          .refuse_unknown_fields()
          .signed_exponents_in_messages();
};

// The request from a JSON object or array, or the reader's message.
Result<VideoGenerationRequest> video_generation_request_from_value(json::Value value);
// A JSON object of all nineteen members.
json::Value video_generation_request_to_value(const VideoGenerationRequest& request);
// Appends the compact text: every member in declaration order, the provider options with their
// members in byte order of keys at every depth.
void write_video_generation_request_compact(const VideoGenerationRequest& request,
                                            std::string& out);

} // namespace kavro::ai
