#pragma once

// One scene (shot) of a project's storyboard: its texts, its current image, video and voice-over
// with every generated version of them, its video task and its stale flags. A scene is read and
// written only as an element of a project's `scenes`.

#include "ai/records/asset_revision.hpp"
#include "ai/records/detail/project_defaults.hpp"
#include "ai/records/video_task.hpp"
#include "core/fs/path_from_text.hpp"
#include "core/json/path_text_codec.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {

struct AiScene {
  std::string id;
  std::uint32_t order = 0;
  std::uint32_t duration_seconds = 0;
  std::string visual;
  std::string narration;
  std::string subtitle;
  // The media paths (these, the revisions' and the voice-over's) come from the page as well as
  // from the generations: texts kept as they came, a path only where one can be named.
  std::optional<fs::PathText> image_path;
  std::optional<fs::PathText> video_path;
  std::string visual_type = default_visual_type();
  std::vector<AssetRevision> video_revisions;
  std::optional<std::string> video_revision_id;
  std::optional<std::string> video_aspect_ratio;
  std::optional<VideoTask> video_task;
  std::optional<std::string> video_provider_id;
  // Ordered by name, so that the project document (and the image task digests taken from it) is
  // the same after a restart.
  std::map<std::string, std::string> model_overrides;
  json::Value routing_records;
  bool video_stale = false;
  bool image_stale = false;
  std::optional<fs::PathText> audio_path;
  json::Value revisions;
  std::vector<AssetRevision> image_revisions;
  std::optional<std::string> image_revision_id;
  std::optional<std::string> image_aspect_ratio;
  std::vector<AssetRevision> audio_revisions;
  std::optional<std::string> audio_revision_id;
  bool narration_stale = false;
  bool subtitle_stale = false;

  friend bool operator==(const AiScene&, const AiScene&) = default;

  using S = AiScene;
  // The three paths may be left out of the object form, but their elements are required in the
  // array form.
  static constexpr auto json_record =
      json::record("struct AiScene", json::field("id", &S::id), json::field("order", &S::order),
                   json::field("durationSeconds", &S::duration_seconds),
                   json::field("visual", &S::visual), json::field("narration", &S::narration),
                   json::field("subtitle", &S::subtitle), json::field("imagePath", &S::image_path),
                   json::field("videoPath", &S::video_path),
                   json::optional_field("visualType", &S::visual_type, &default_visual_type),
                   json::optional_field("videoRevisions", &S::video_revisions),
                   json::optional_field("videoRevisionId", &S::video_revision_id),
                   json::optional_field("videoAspectRatio", &S::video_aspect_ratio),
                   json::optional_field("videoTask", &S::video_task),
                   json::optional_field("videoProviderId", &S::video_provider_id),
                   json::optional_field("modelOverrides", &S::model_overrides),
                   json::optional_field("routingRecords", &S::routing_records),
                   json::optional_field("videoStale", &S::video_stale),
                   json::optional_field("imageStale", &S::image_stale),
                   json::field("audioPath", &S::audio_path),
                   json::optional_field("revisions", &S::revisions),
                   json::optional_field("imageRevisions", &S::image_revisions),
                   json::optional_field("imageRevisionId", &S::image_revision_id),
                   json::optional_field("imageAspectRatio", &S::image_aspect_ratio),
                   json::optional_field("audioRevisions", &S::audio_revisions),
                   json::optional_field("audioRevisionId", &S::audio_revision_id),
                   json::optional_field("narrationStale", &S::narration_stale),
                   json::optional_field("subtitleStale", &S::subtitle_stale))
          .signed_exponents_in_messages();
};

} // namespace kavro::ai
