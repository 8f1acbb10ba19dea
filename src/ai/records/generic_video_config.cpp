/*
 * Supplies the values a stored mapping takes for absent keys, and writes mappings out. The record
 * in the header holds the addresses of the default functions, so a change here alters how existing
 * documents without those keys are read.
 */
#include "ai/records/generic_video_config.hpp"

#include "ai/records/document_json.hpp"

namespace kavro::ai {

std::string default_auth_style() {
  return "bearer";
}

std::string default_status_method() {
  return "GET";
}

std::string default_cancel_method() {
  return "DELETE";
}

std::vector<std::string> default_queued_statuses() {
  return {"queued"};
}

std::vector<std::string> default_processing_statuses() {
  return {"processing", "running"};
}

std::vector<std::string> default_succeeded_statuses() {
  return {"succeeded", "completed"};
}

std::vector<std::string> default_failed_statuses() {
  return {"failed", "cancelled"};
}

void write_generic_video_config_compact(const GenericVideoConfig& config, std::string& out) {
  append_compact(config, out);
}

// The layout comes from the caller's writer; nothing here forces the pretty form.
void write_generic_video_config_pretty(json::Writer& writer, const GenericVideoConfig& config) {
  json::write_record(writer, config);
}

} // namespace kavro::ai
