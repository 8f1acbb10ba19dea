/*
 * Checks the arguments, resolves the named provider, confirms its "text" capability and passes a
 * connection built from its profile to `run_text_call`. Each check ends the coroutine with its own
 * failure, so the call is reached only when all have passed.
 */
#include "ai/media/text_generation.hpp"

#include "ai/studio/provider_resolution.hpp"
#include "ai/transport/text_call.hpp"
#include "core/text/utf8.hpp"

#include <algorithm>
#include <openssl/crypto.h>
#include <utility>

namespace kavro::ai {

// `environment` is held by reference and must stay alive until the awaitable has finished.
boost::asio::awaitable<Result<std::string>> generate_text(std::string provider_id,
                                                          std::string system, std::string prompt,
                                                          const AiServiceEnvironment& environment) {
  // Limits count bytes, and exactly 16,000 or 64,000 still pass. The system text may be empty; a
  // blank prompt is refused.
  if (system.size() > kMaxSystemTextBytes || text::is_blank(prompt) ||
      prompt.size() > kMaxPromptBytes) {
    co_return fail(kTextArgumentsInvalid);
  }
  auto resolved = co_await resolve_enabled_provider_on_pool(provider_id, environment);
  if (!resolved)
    co_return fail(std::move(resolved.error()));
  const ProviderProfile& profile = resolved->profile;
  if (std::ranges::find(profile.capabilities, "text") == profile.capabilities.end())
    co_return fail(kNoTextCapability);

  TextConnection connection{.protocol = profile.protocol,
                            .base_url = profile.base_url,
                            .text_model = profile.text_model,
                            .preset_id = profile.preset_id,
                            .model_metadata = profile.model_metadata,
                            .api_key = resolved->api_key};
  // Held in a local so that the key can be wiped before the reply or failure is returned.
  auto reply = co_await run_text_call(connection, system, prompt, *environment.uploads,
                                      environment.transport);
  // The connection's copy of the key goes with the call.
  OPENSSL_cleanse(connection.api_key.data(), connection.api_key.size());
  co_return reply;
}

} // namespace kavro::ai
