#pragma once

// One clip of a project's timeline: picture, voice-over, subtitle or music placed in whole
// seconds. The project store rebuilds the timeline on every save.

#include "core/json/record.hpp"

#include <cstdint>
#include <string>

namespace kavro::ai {

struct TimelineClip {
  std::string id;
  std::string scene_id;
  std::string track;
  std::uint32_t start_seconds = 0;
  std::uint32_t duration_seconds = 0;
  std::string source;
  std::string aspect_ratio;

  friend bool operator==(const TimelineClip&, const TimelineClip&) = default;

  using T = TimelineClip;
  static constexpr auto json_record =
      json::record("struct TimelineClip", json::field("id", &T::id),
                   json::field("sceneId", &T::scene_id), json::field("track", &T::track),
                   json::field("startSeconds", &T::start_seconds),
                   json::field("durationSeconds", &T::duration_seconds),
                   json::field("source", &T::source), json::field("aspectRatio", &T::aspect_ratio))
          .signed_exponents_in_messages();
};

} // namespace kavro::ai
