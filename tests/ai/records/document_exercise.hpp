#pragma once

// Every reader of the AI documents over one input, with the properties that must hold whatever
// the input: no reader crashes, and what a reader accepts is written in a form that reads back
// to the same bytes. Shared by the bounded random test and the fuzz target.

#include "ai/records/ai_project.hpp"
#include "ai/records/document_json.hpp"
#include "ai/records/generic_video_config.hpp"
#include "ai/records/http_mapping.hpp"
#include "ai/records/image_mapping.hpp"
#include "ai/records/video_generation_request.hpp"
#include "core/json/reader.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace kavro::ai::testing {

// A project whose music holds a float beyond the 32-bit range is written with null there and no
// longer reads; the store refuses to save it.
inline bool has_finite_floats(const AiProject& project) {
  return !project.music || (std::isfinite(project.music->volume) &&
                            std::isfinite(project.music->trim_start_seconds) &&
                            std::isfinite(project.music->fade_seconds));
}

// The first property that does not hold, or empty.
template <json::Record T> std::string written_reads_back(const T& record, std::string_view what) {
  for (const json::WriteOptions& options : {compact_document, pretty_document}) {
    std::string written = json::write_record(record, options);
    auto again = json::read_record<T>(std::string_view(written));
    if (!again)
      return std::string(what) + " written does not read back: " + again.error().message;
    if (json::write_record(*again, options) != written)
      return std::string(what) + " written reads back to other bytes";
  }
  return {};
}

template <json::Record T>
std::string through_value_reader(const json::Value& value, std::string_view what) {
  auto read = json::read_record<T>(value);
  if (!read)
    return {};
  return written_reads_back(*read, what);
}

inline std::string exercise_documents(std::string_view input) {
  std::string broken;
  if (auto project = read_ai_project_from_text(input); project && has_finite_floats(*project))
    broken = written_reads_back(*project, "project text");
  if (broken.empty()) {
    if (auto config = json::read_record<GenericVideoConfig>(input))
      broken = written_reads_back(*config, "config text");
  }
  auto value = json::parse(input);
  if (!value || !broken.empty())
    return broken;
  if (auto project = ai_project_from_value(*value); project && has_finite_floats(*project))
    broken = written_reads_back(*project, "project value");
  for (auto check : {through_value_reader<AiScene>, through_value_reader<VideoTask>,
                     through_value_reader<VideoTicket>, through_value_reader<AssetRevision>,
                     through_value_reader<TimelineClip>, through_value_reader<SubtitleSettings>,
                     through_value_reader<GenericVideoConfig>, through_value_reader<FileField>}) {
    if (broken.empty())
      broken = check(*value, "record value");
  }
  static_cast<void>(through_value_reader<MusicSettings>);
  static_cast<void>(http_mapping_from_value(*value));
  static_cast<void>(image_mapping_from_value(*value));
  if (auto request = video_generation_request_from_value(*value); request && broken.empty()) {
    broken = written_reads_back(*request, "request value");
    auto back = video_generation_request_from_value(video_generation_request_to_value(*request));
    if (broken.empty() && (!back || write_compact(*back) != write_compact(*request)))
      broken = "request value form does not read back";
  }
  return broken;
}

} // namespace kavro::ai::testing
