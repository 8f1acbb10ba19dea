/*
 * Converts projects from and to JSON through the generic record reader and writers, which the
 * `json_record` description in `AiProject` drives. Text and in-memory values go through the same
 * reader template.
 */
#include "ai/records/ai_project.hpp"

#include "ai/records/document_json.hpp"

namespace kavro::ai {

Result<AiProject> read_ai_project_from_text(std::string_view text) {
  return json::read_record<AiProject>(text);
}

Result<AiProject> read_ai_project_from_value(const json::Value& value) {
  return json::read_record<AiProject>(value);
}

// Read in place; the value is released on return.
Result<AiProject> ai_project_from_value(json::Value value) {
  return json::read_record<AiProject>(value);
}

std::string write_ai_project_pretty(const AiProject& project) {
  return write_pretty(project);
}

// Appends to `out`, so text already there is kept.
void write_ai_project_compact(const AiProject& project, std::string& out) {
  append_compact(project, out);
}

std::string ai_project_to_json_string(AiProject project) {
  std::string out;
  // Only a starting capacity; longer documents make the string grow.
  out.reserve(128);
  write_ai_project_compact(project, out);
  return out;
}

} // namespace kavro::ai
