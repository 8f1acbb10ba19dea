/*
 * Carries provider profiles between JSON and memory through the field tables in the header, so key
 * names, their order and their defaults are changed there.
 */
#include "ai/records/provider_profile.hpp"

#include "ai/records/document_json.hpp"
#include "core/json/text_reader.hpp"

namespace kavro::ai {

// Given both to the member initialiser and to the field table, so a change here reaches both.
std::vector<std::string> default_provider_capabilities() {
  return {"text"};
}

std::size_t match_provider_profile_field(std::string_view key) {
  return json::detail::field_index(ProviderProfile::json_record, key);
}

json::ReadStatus read_provider_profile_from_text(json::TextReader& reader, ProviderProfile& out) {
  return json::read_record(reader, out);
}

Result<ProviderProfile> read_provider_profile_from_json_ref(const json::Value& object) {
  return json::read_record<ProviderProfile>(object);
}

// Makes the same call as the object form, so read_record judges the shape, not the choice between
// these two functions.
Result<ProviderProfile> read_provider_profile_seq_from_json_ref(const json::Value& array) {
  return json::read_record<ProviderProfile>(array);
}

Result<std::vector<ProviderProfile>> read_provider_profiles_file(std::string_view text) {
  json::TextReader reader{text};
  std::vector<ProviderProfile> profiles;
  auto read = json::Codec<std::vector<ProviderProfile>>::read(reader, profiles);
  // The end of the text is tested only after the list has read well, so a fault inside the list
  // keeps its own error.
  if (read)
    read = reader.finish();
  if (!read)
    return fail(std::string(providers_file_damaged) + read.error().to_error().message);
  return profiles;
}

Result<std::string> write_provider_profiles_pretty(const std::vector<ProviderProfile>& profiles) {
  // The writer cannot fail on a record held in memory: every value it holds is representable.
  std::string out;
  json::Writer writer(out, pretty_document);
  json::Codec<std::vector<ProviderProfile>>::write(writer, profiles);
  return out;
}

void write_provider_profile_view_compact(const ProviderProfileView& view, std::string& out) {
  append_compact(view, out);
}

} // namespace kavro::ai
