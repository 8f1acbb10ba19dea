#pragma once

// One stored connection to an AI service, as held in config/ai-providers.json, and the view of it
// that the front end receives: the same fields without the protected key, plus whether the
// connection is ready for use. Lengths, ids, protocols and URLs are tested when a profile is
// saved, not here.

#include "ai/records/generic_video_config.hpp"
#include "ai/records/model_binding.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

std::vector<std::string> default_provider_capabilities();

struct ProviderProfile {
  std::string id;
  std::string name;
  std::optional<std::string> preset_id;
  std::vector<ModelBinding> models;
  json::Value model_metadata;
  std::optional<GenericVideoConfig> video_config;
  std::string protocol;
  std::string base_url;
  std::string text_model;
  std::optional<std::string> image_model;
  std::optional<std::string> video_model;
  std::optional<std::string> speech_model;
  std::vector<std::string> capabilities = default_provider_capabilities();
  bool enabled = true;
  // Base64 of the key protected for the current user; empty when no key is stored.
  std::string api_key_ciphertext;

  friend bool operator==(const ProviderProfile&, const ProviderProfile&) = default;

  using P = ProviderProfile;
  static constexpr auto json_record =
      json::record(
          "struct ProviderProfile", json::field("id", &P::id), json::field("name", &P::name),
          json::optional_field("presetId", &P::preset_id),
          json::optional_field("models", &P::models),
          json::optional_field("modelMetadata", &P::model_metadata),
          json::optional_field("videoConfig", &P::video_config),
          json::field("protocol", &P::protocol), json::field("baseUrl", &P::base_url),
          json::field("textModel", &P::text_model),
          // May be left out of the object, but each holds its element in the array form.
          json::field("imageModel", &P::image_model), json::field("videoModel", &P::video_model),
          json::field("speechModel", &P::speech_model),
          json::optional_field("capabilities", &P::capabilities, &default_provider_capabilities),
          json::optional_field("enabled", &P::enabled, true),
          json::optional_field("apiKeyCiphertext", &P::api_key_ciphertext))
          .signed_exponents_in_messages();
};

// Written only; videoConfig stands before modelMetadata here.
struct ProviderProfileView {
  std::string id;
  std::string name;
  std::optional<std::string> preset_id;
  std::vector<ModelBinding> models;
  std::optional<GenericVideoConfig> video_config;
  json::Value model_metadata;
  std::string protocol;
  std::string base_url;
  std::string text_model;
  std::optional<std::string> image_model;
  std::optional<std::string> video_model;
  std::optional<std::string> speech_model;
  std::vector<std::string> capabilities;
  bool configured = false;
  bool enabled = true;

  using V = ProviderProfileView;
  static constexpr auto json_record = json::record(
      "struct ProviderProfileView", json::field("id", &V::id), json::field("name", &V::name),
      json::field("presetId", &V::preset_id), json::field("models", &V::models),
      json::field("videoConfig", &V::video_config),
      json::field("modelMetadata", &V::model_metadata), json::field("protocol", &V::protocol),
      json::field("baseUrl", &V::base_url), json::field("textModel", &V::text_model),
      json::field("imageModel", &V::image_model), json::field("videoModel", &V::video_model),
      json::field("speechModel", &V::speech_model), json::field("capabilities", &V::capabilities),
      json::field("configured", &V::configured), json::field("enabled", &V::enabled));
};

// The field number of a key in declaration order (id 0 ... apiKeyCiphertext 14), 15 for a key
// to ignore.
std::size_t match_provider_profile_field(std::string_view key);

json::ReadStatus read_provider_profile_from_text(json::TextReader& reader, ProviderProfile& out);
Result<ProviderProfile> read_provider_profile_from_json_ref(const json::Value& object);
Result<ProviderProfile> read_provider_profile_seq_from_json_ref(const json::Value& array);

// The text given when the providers file cannot be read as a list of profiles.
inline constexpr std::string_view providers_file_damaged = "AI 服务配置损坏：";

// The whole providers file: one JSON array of profiles and nothing after it but white space. A
// fault fails the whole list with providers_file_damaged and the reader's text and position.
Result<std::vector<ProviderProfile>> read_provider_profiles_file(std::string_view text);

// The bytes of config/ai-providers.json: pretty, two blanks a level, no final line feed.
Result<std::string> write_provider_profiles_pretty(const std::vector<ProviderProfile>& profiles);

void write_provider_profile_view_compact(const ProviderProfileView& view, std::string& out);

} // namespace kavro::ai
