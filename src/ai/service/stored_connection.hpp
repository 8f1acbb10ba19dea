#pragma once

// The stored connection that discovery and detection probe: the first profile of the provider
// file whose `id` is the given text byte for byte, valid and enabled, with its key decrypted for
// this one call. Unlike request resolution it looks at profiles only, not at model bindings.

#include "ai/service/provider_resolution.hpp"
#include "ai/service/service_environment.hpp"
#include "core/result.hpp"

#include <string_view>

namespace kavro::ai {

// The two sentences a caller answers for a missing and for a disabled connection.
struct StoredConnectionTexts {
  std::string_view not_found;
  std::string_view disabled;
};

Result<ResolvedProvider> load_stored_connection(std::string_view connection_id,
                                                const StoredConnectionTexts& texts,
                                                const AiServiceEnvironment& environment);

} // namespace kavro::ai
