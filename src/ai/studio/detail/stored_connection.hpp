#pragma once

// The stored connection that discovery and detection probe: the first profile of the provider
// file whose `id` is the given text byte for byte, valid and enabled, with its key decrypted for
// this one call (unlike request resolution it looks at profiles only, not at model bindings),
// and how their model-list requests carry that key.

#include "ai/studio/provider_resolution.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/http/header.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kavro::ai {

// The two sentences a caller answers for a missing and for a disabled connection.
struct StoredConnectionTexts {
  std::string_view not_found;
  std::string_view disabled;
};

// How a model-list request carries the key: "Authorization" with "Bearer " and the key (always,
// or only when there is a key), "x-api-key" with "anthropic-version", "x-goog-api-key", or not.
enum class ListKeyHeader { bearer, bearer_when_keyed, anthropic, gemini, none };

// One model-list endpoint: the protocol it stands for, its path below the base URL and its key.
struct ModelListEndpoint {
  std::string_view protocol;
  std::string_view path;
  ListKeyHeader key_header;
};

http::Headers list_request_headers(ListKeyHeader style, const std::string& key);

Result<ResolvedProvider> load_stored_connection(std::string_view connection_id,
                                                const StoredConnectionTexts& texts,
                                                const AiServiceEnvironment& environment);

} // namespace kavro::ai
