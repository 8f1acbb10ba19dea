/*
 * Reads and writes the service preferences by handing them to the shared record functions; the
 * keys come from the field table in ServicePreferences, so a new field is added there and not
 * here.
 */
#include "ai/records/service_preferences.hpp"

#include "ai/records/document_json.hpp"

namespace kavro::ai {

Result<ServicePreferences> read_service_preferences_from_text(std::string_view text) {
  return json::read_record<ServicePreferences>(text);
}

Result<ServicePreferences> read_service_preferences_from_json_ref(const json::Value& value) {
  return json::read_record<ServicePreferences>(value);
}

std::string write_service_preferences_pretty(const ServicePreferences& preferences) {
  return write_pretty(preferences);
}

std::string write_service_preferences_compact(const ServicePreferences& preferences) {
  return write_compact(preferences);
}

} // namespace kavro::ai
