/*
 * Flattens stored profiles into connections and holds the service preferences against that list.
 * Checking takes a list already made by expand_provider_connections, while pruning expands the
 * profiles itself. Both judge a default by the same usability test: the connection must be
 * enabled, configured and offer the capability.
 */
#include "ai/records/provider_connections.hpp"

#include "core/clock.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace kavro::ai {

namespace {

constexpr std::array<std::string_view, 4> capability_names{"text", "image", "video", "tts"};
constexpr std::string_view connection_name_separator = " · ";
constexpr std::size_t max_connection_states = 200;

bool is_capability_name(std::string_view name) {
  return std::ranges::find(capability_names, name) != capability_names.end();
}

// Only the string "none" under genericHttp.auth lifts the need for a key. A missing mapping, a
// value of another kind or any other text leaves the key required.
bool generic_http_needs_no_key(const json::Value& metadata) {
  if (!metadata.is_object())
    return false;
  auto mapping = metadata.find("genericHttp");
  if (mapping == metadata.end() || !mapping->is_object())
    return false;
  auto auth = mapping->find("auth");
  return auth != mapping->end() && auth->is_string() &&
         auth->get_ref<const std::string&>() == "none";
}

// The binding's metadata with the profile's network permissions put over it.
json::Value connection_metadata(const json::Value& profile_metadata, const json::Value& own) {
  json::Value metadata = own;
  if (!profile_metadata.is_object())
    return metadata;
  for (std::string_view permission : {"allowLocalAi", "allowLanAi"}) {
    // A permission present in the profile replaces the binding's, even when it is false; an absent
    // one leaves the binding's own value standing.
    auto given = profile_metadata.find(permission);
    if (given == profile_metadata.end())
      continue;
    // Metadata that is not an object, such as null, cannot take members, so it gives way to an
    // empty object, but only once there is a permission to store.
    if (!metadata.is_object())
      metadata = json::Value::object();
    metadata[std::string(permission)] = *given;
  }
  return metadata;
}

// Starts from a full copy so that the key, base URL and enabled flag carry over from the profile,
// then replaces what belongs to the model. Profile "Studio" with binding "Fast" becomes "Studio ·
// Fast" under the binding's id. Bindings of a disabled profile are still listed, but usable_for
// turns them down.
ProviderProfile binding_connection(const ProviderProfile& profile, const ModelBinding& binding) {
  ProviderProfile connection = profile;
  connection.id = binding.id;
  connection.name = profile.name + std::string(connection_name_separator) + binding.name;
  connection.preset_id.reset();
  connection.protocol = binding.protocol;
  connection.capabilities = {binding.capability};
  // The text model is a plain string, so "not offered" is an empty string here and nullopt for the
  // other three.
  connection.text_model = binding.capability == "text" ? binding.model : std::string();
  auto model_for = [&](std::string_view capability) -> std::optional<std::string> {
    if (binding.capability == capability)
      return binding.model;
    return std::nullopt;
  };
  connection.image_model = model_for("image");
  connection.video_model = model_for("video");
  connection.speech_model = model_for("tts");
  connection.video_config = binding.video;
  connection.model_metadata = connection_metadata(profile.model_metadata, binding.metadata);
  // Without bindings the connection counts as a single service and would pass through another
  // expansion unchanged.
  connection.models.clear();
  return connection;
}

bool usable_for(const std::vector<ProviderProfile>& connections, std::string_view id,
                std::string_view capability) {
  return std::ranges::any_of(connections, [&](const ProviderProfile& connection) {
    return connection.id == id && connection.enabled && provider_configured(connection) &&
           std::ranges::find(connection.capabilities, capability) != connection.capabilities.end();
  });
}

bool is_connection(const std::vector<ProviderProfile>& connections, std::string_view id) {
  return std::ranges::any_of(
      connections, [&](const ProviderProfile& connection) { return connection.id == id; });
}

// The test time must parse as RFC 3339, so an empty one is refused.
bool state_well_formed(std::string_view capability, const ConnectionState& state) {
  return is_capability_name(capability) && (state.state == "verified" || state.state == "failed") &&
         parse_rfc3339(state.tested_at).has_value();
}

} // namespace

// The protocol decides where the answer lies: in the metadata for CUSTOM_HTTP_JSON, in the video
// configuration for the generic task protocols. For a binding's connection these are already the
// binding's own values, so two bindings of one profile can differ.
bool api_key_optional(const ProviderProfile& profile) {
  if (profile.protocol == "OLLAMA_NATIVE")
    return true;
  if (profile.protocol == "CUSTOM_HTTP_JSON")
    return generic_http_needs_no_key(profile.model_metadata);
  if (profile.protocol == "generic-video" || profile.protocol == "generic-media")
    return profile.video_config && profile.video_config->auth == "none";
  return false;
}

// The ciphertext is tested only for being present; nothing here shows that it can be decrypted or
// that the provider accepts it.
bool provider_configured(const ProviderProfile& profile) {
  return !profile.api_key_ciphertext.empty() || api_key_optional(profile);
}

// The ciphertext is not copied into the view; `configured` reports only whether the profile can
// work.
ProviderProfileView make_provider_profile_view(const ProviderProfile& profile) {
  return ProviderProfileView{.id = profile.id,
                             .name = profile.name,
                             .preset_id = profile.preset_id,
                             .models = profile.models,
                             .video_config = profile.video_config,
                             .model_metadata = profile.model_metadata,
                             .protocol = profile.protocol,
                             .base_url = profile.base_url,
                             .text_model = profile.text_model,
                             .image_model = profile.image_model,
                             .video_model = profile.video_model,
                             .speech_model = profile.speech_model,
                             .capabilities = profile.capabilities,
                             .configured = provider_configured(profile),
                             .enabled = profile.enabled};
}

std::vector<ProviderProfile>
expand_provider_connections(const std::vector<ProviderProfile>& profiles) {
  std::vector<ProviderProfile> connections;
  for (const ProviderProfile& profile : profiles) {
    if (profile.models.empty()) {
      connections.push_back(profile);
      continue;
    }
    // A profile listing "text" with bindings a (enabled) and b (disabled) yields two connections,
    // itself and a; with no capabilities of its own it yields only a.
    if (!profile.capabilities.empty()) {
      ProviderProfile own = profile;
      own.models.clear();
      connections.push_back(std::move(own));
    }
    for (const ModelBinding& binding : profile.models) {
      if (binding.enabled)
        connections.push_back(binding_connection(profile, binding));
    }
  }
  return connections;
}

Status check_service_preferences(const ServicePreferences& preferences,
                                 const std::vector<ProviderProfile>& connections) {
  for (const auto& [capability, id] : preferences.defaults) {
    if (!is_capability_name(capability) || !usable_for(connections, id, capability))
      return fail(default_service_unusable);
  }
  // The limit counts connection ids, not the states under them: 200 pass, 201 fail.
  if (preferences.connections.size() > max_connection_states)
    return fail(too_many_connection_states);
  for (const auto& [id, states] : preferences.connections) {
    // Weaker than the rule for defaults: a state may belong to a connection that is disabled or
    // has no key, as long as it is in the list.
    if (!is_connection(connections, id))
      return fail(connection_state_unknown_service);
    for (const auto& [capability, state] : states) {
      if (!state_well_formed(capability, state))
        return fail(connection_state_malformed);
    }
  }
  return {};
}

ServicePreferences prune_service_state(ServicePreferences preferences, std::string_view profile_id,
                                       const std::vector<ProviderProfile>& profiles) {
  // The profile's id goes in at once because a deleted profile is no longer in the list. Its
  // former bindings need no entry, as the expansion no longer has connections for them.
  std::set<std::string, std::less<>> forgotten{std::string(profile_id)};
  for (const ProviderProfile& profile : profiles) {
    if (profile.id != profile_id)
      continue;
    for (const ModelBinding& binding : profile.models)
      forgotten.insert(binding.id);
  }
  auto connections = expand_provider_connections(profiles);
  // Being forgotten outweighs being listed, so a saved profile loses its recorded states even
  // though its connections still exist.
  std::erase_if(preferences.connections, [&](const auto& entry) {
    return forgotten.contains(entry.first) || !is_connection(connections, entry.first);
  });
  // Defaults are not matched against the forgotten ids: one that points to the saved profile
  // survives while that connection remains usable for its capability.
  std::erase_if(preferences.defaults, [&](const auto& entry) {
    return !usable_for(connections, entry.second, entry.first);
  });
  return preferences;
}

} // namespace kavro::ai
