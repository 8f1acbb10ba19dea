#pragma once

// The AI creation project: the document `project.json`, the `project` argument of
// `ai_save_project` (read through the command layer's argument reader as a record) and the body of
// the replies that return a project. The readers check kinds only; value limits are the project
// store's when it saves.

#include "ai/records/ai_scene.hpp"
#include "ai/records/detail/project_defaults.hpp"
#include "ai/records/detail/timeline_clip.hpp"
#include "ai/records/project_settings.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/json/path_text_codec.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

struct AiProject {
  json::Value routing;
  std::optional<MusicSettings> music;
  SubtitleSettings subtitle_settings;
  std::string id;
  std::string title;
  std::string brief;
  std::string topic;
  std::string audience;
  std::string style;
  std::string aspect_ratio = default_aspect_ratio();
  std::string language = default_language();
  std::string target_platform;
  std::string voice_style;
  std::uint32_t requested_duration = 30;
  std::string created_at;
  std::string updated_at;
  std::vector<AiScene> scenes;
  std::vector<json::Value> assistant_messages;
  std::vector<TimelineClip> timeline;
  std::optional<fs::PathText> final_video_path;

  friend bool operator==(const AiProject&, const AiProject&) = default;

  using P = AiProject;
  static constexpr auto json_record =
      json::record(
          "struct AiProject", json::optional_field("routing", &P::routing),
          json::optional_field("music", &P::music),
          json::optional_field("subtitleSettings", &P::subtitle_settings,
                               &default_subtitle_settings),
          json::field("id", &P::id), json::field("title", &P::title),
          json::field("brief", &P::brief), json::field("topic", &P::topic),
          json::field("audience", &P::audience), json::field("style", &P::style),
          json::optional_field("aspectRatio", &P::aspect_ratio, &default_aspect_ratio),
          json::optional_field("language", &P::language, &default_language),
          json::optional_field("targetPlatform", &P::target_platform),
          json::optional_field("voiceStyle", &P::voice_style),
          json::optional_field("requestedDuration", &P::requested_duration, std::uint32_t{30}),
          json::field("createdAt", &P::created_at), json::field("updatedAt", &P::updated_at),
          json::field("scenes", &P::scenes),
          json::field("assistantMessages", &P::assistant_messages),
          json::optional_field("timeline", &P::timeline),
          json::optional_field("finalVideoPath", &P::final_video_path))
          .signed_exponents_in_messages();
};

// The whole document: exactly one project, white space around it allowed.
Result<AiProject> read_ai_project_from_text(std::string_view text);
// A project held in memory, object or array form.
Result<AiProject> read_ai_project_from_value(const json::Value& value);
// The same over a value the caller gives up.
Result<AiProject> ai_project_from_value(json::Value value);

// project.json: two-space indentation, nothing before or after.
std::string write_ai_project_pretty(const AiProject& project);
void write_ai_project_compact(const AiProject& project, std::string& out);
// The compact form for command replies.
std::string ai_project_to_json_string(AiProject project);

} // namespace kavro::ai
