#pragma once

// The project-wide settings of the rendered video: its background music and its captions.

#include "core/fs/path_from_text.hpp"
#include "core/json/path_text_codec.hpp"
#include "core/json/record.hpp"

#include <cstdint>
#include <string>

namespace kavro::ai {

// The floats are 32-bit. A number beyond that range reads as an infinity, which is written as
// null and then no longer reads: whoever saves a project refuses non-finite values.
struct MusicSettings {
  fs::PathText path;
  float volume = 0;
  float trim_start_seconds = 0;
  float fade_seconds = 0;

  friend bool operator==(const MusicSettings&, const MusicSettings&) = default;

  using M = MusicSettings;
  static constexpr auto json_record =
      json::record("struct MusicSettings", json::field("path", &M::path),
                   json::field("volume", &M::volume),
                   json::field("trimStartSeconds", &M::trim_start_seconds),
                   json::field("fadeSeconds", &M::fade_seconds))
          .signed_exponents_in_messages();
};

struct SubtitleSettings {
  bool enabled = true;
  std::uint32_t font_size = 48;
  std::string position = "bottom";

  friend bool operator==(const SubtitleSettings&, const SubtitleSettings&) = default;

  using S = SubtitleSettings;
  static constexpr auto json_record =
      json::record("struct SubtitleSettings", json::field("enabled", &S::enabled),
                   json::field("fontSize", &S::font_size), json::field("position", &S::position))
          .signed_exponents_in_messages();
};

// What a project without `subtitleSettings` has: captions on, 48 pixels, at the bottom.
inline SubtitleSettings default_subtitle_settings() {
  return SubtitleSettings{};
}

} // namespace kavro::ai
