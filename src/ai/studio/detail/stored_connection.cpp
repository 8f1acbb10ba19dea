/*
 * Turns a connection id into a profile with its decrypted key, and that key into the headers of a
 * model-list request. The load runs in a fixed order: read the profiles, find the id, validate,
 * check that it is enabled, decrypt. The first step that fails ends it with that step's error.
 */
#include "ai/studio/detail/stored_connection.hpp"

#include "ai/studio/detail/provider_validation.hpp"
#include "ai/studio/provider_store.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace kavro::ai {

http::Headers list_request_headers(ListKeyHeader style, const std::string& key) {
  switch (style) {
  case ListKeyHeader::anthropic:
    return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  case ListKeyHeader::gemini:
    return {{"x-goog-api-key", key}};
  case ListKeyHeader::bearer_when_keyed:
    if (key.empty())
      return {};
    // With a key this style sends the same header as `bearer`; without one it has already left, so
    // no bare "Bearer " goes out.
    [[fallthrough]];
  case ListKeyHeader::bearer:
    return {{"Authorization", "Bearer " + key}};
  case ListKeyHeader::none:
    break;
  }
  return {};
}

Result<ResolvedProvider> load_stored_connection(std::string_view connection_id,
                                                const StoredConnectionTexts& texts,
                                                const AiServiceEnvironment& environment) {
  auto profiles = load_provider_profiles(environment);
  if (!profiles)
    return fail(std::move(profiles.error()));
  const auto found = std::ranges::find(*profiles, connection_id, &ProviderProfile::id);
  if (found == profiles->end())
    return fail(texts.not_found);
  if (auto valid = validate_provider_profile(*found); !valid)
    return fail(std::move(valid.error()));
  // A disabled connection's key is never decrypted.
  if (!found->enabled)
    return fail(texts.disabled);
  auto key = decrypt_api_key(found->api_key_ciphertext, environment);
  if (!key)
    return fail(std::move(key.error()));
  return ResolvedProvider(std::move(*found), std::move(*key));
}

} // namespace kavro::ai
