#pragma once

// One model that a provider profile offers: its identity, the one capability it serves, the
// protocol it is spoken with and its own settings. Each enabled binding becomes a connection of
// its own, addressed by the binding's id. What values are allowed is tested when a profile is
// saved, not here.

#include "ai/records/generic_video_config.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

struct ModelBinding {
  std::string id;
  std::string name;
  std::string model;
  std::string capability;
  std::string protocol;
  bool enabled = true;
  std::optional<GenericVideoConfig> video;
  json::Value metadata;

  friend bool operator==(const ModelBinding&, const ModelBinding&) = default;

  using B = ModelBinding;
  static constexpr auto json_record =
      json::record(
          "struct ModelBinding", json::field("id", &B::id), json::field("name", &B::name),
          json::field("model", &B::model), json::field("capability", &B::capability),
          json::field("protocol", &B::protocol), json::optional_field("enabled", &B::enabled, true),
          json::optional_field("video", &B::video), json::optional_field("metadata", &B::metadata))
          .signed_exponents_in_messages();
};

// The field number of a key in declaration order (id 0 ... metadata 7), 8 for a key to ignore.
std::size_t match_model_binding_field(std::string_view key);

// Readers of the three forms: JSON text at the reader's position, a parsed object, a parsed
// array. Each form also takes the other where the value has it (an array to the object reader).
json::ReadStatus read_model_binding_from_text(json::TextReader& reader, ModelBinding& out);
Result<ModelBinding> read_model_binding_from_json_ref(const json::Value& object);
Result<ModelBinding> read_model_binding_seq_from_json_ref(const json::Value& array);

void write_model_binding_compact(const ModelBinding& binding, std::string& out);
// At the writer's current depth, in its layout.
void write_model_binding_pretty(const ModelBinding& binding, json::Writer& writer);

} // namespace kavro::ai
