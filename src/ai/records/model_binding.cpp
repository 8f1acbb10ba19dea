/*
 * Passes reading and writing of a binding on to its one record description, which sets keys, order
 * and defaults. Both value readers make the same call, so the value itself, not the function
 * chosen, decides whether the object or the array form is read.
 */
#include "ai/records/model_binding.hpp"

#include "ai/records/document_json.hpp"

namespace kavro::ai {

std::size_t match_model_binding_field(std::string_view key) {
  return json::detail::field_index(ModelBinding::json_record, key);
}

json::ReadStatus read_model_binding_from_text(json::TextReader& reader, ModelBinding& out) {
  return json::read_record(reader, out);
}

Result<ModelBinding> read_model_binding_from_json_ref(const json::Value& object) {
  return json::read_record<ModelBinding>(object);
}

Result<ModelBinding> read_model_binding_seq_from_json_ref(const json::Value& array) {
  return json::read_record<ModelBinding>(array);
}

void write_model_binding_compact(const ModelBinding& binding, std::string& out) {
  append_compact(binding, out);
}

void write_model_binding_pretty(const ModelBinding& binding, json::Writer& writer) {
  json::write_record(writer, binding);
}

} // namespace kavro::ai
