/*
 * Turns a connection id into a profile with its clear key, and gives the holder of that key its
 * wiping copy, move and destroy operations. Resolution loads and validates the whole list, expands
 * it into connections, and stops at the first entry with the wanted id. That entry then either
 * passes the enabled and key checks or decides the error.
 */
#include "ai/studio/provider_resolution.hpp"

#include "ai/records/provider_connections.hpp"
#include "ai/studio/detail/provider_validation.hpp"
#include "ai/studio/provider_store.hpp"
#include "core/async/runtime.hpp"

#include <openssl/crypto.h>
#include <utility>

namespace kavro::ai {
namespace {

// OPENSSL_cleanse is not optimised away as a plain memset before release may be. It must precede
// clear(), which sets the size to zero.
void wipe(std::string& key) {
  OPENSSL_cleanse(key.data(), key.size());
  key.clear();
}

} // namespace

// The key is copied in the initialiser so that `other` still holds its bytes for the wipe in the
// body.
ResolvedProvider::ResolvedProvider(ResolvedProvider&& other) noexcept
    : profile(std::move(other.profile)), api_key(other.api_key) {
  wipe(other.api_key);
}

ResolvedProvider& ResolvedProvider::operator=(const ResolvedProvider& other) {
  // Without this guard, self-assignment would wipe the key before copying it from itself.
  if (this != &other) {
    profile = other.profile;
    wipe(api_key);
    api_key = other.api_key;
  }
  return *this;
}

ResolvedProvider& ResolvedProvider::operator=(ResolvedProvider&& other) noexcept {
  if (this != &other) {
    profile = std::move(other.profile);
    wipe(api_key);
    // Copied rather than moved: a moved short string leaves its bytes behind in `other`.
    api_key = other.api_key;
    wipe(other.api_key);
  }
  return *this;
}

ResolvedProvider::~ResolvedProvider() {
  wipe(api_key);
}

Result<ResolvedProvider> resolve_enabled_provider(std::string_view connection_id,
                                                  const AiServiceEnvironment& environment) {
  auto profiles = load_provider_profiles(environment);
  if (!profiles)
    return fail(std::move(profiles.error()));
  for (const ProviderProfile& profile : *profiles) {
    if (auto valid = validate_provider_profile(profile); !valid)
      return fail(std::move(valid.error()));
  }
  for (ProviderProfile& entry : expand_provider_connections(*profiles)) {
    if (entry.id != connection_id)
      continue;
    if (!entry.enabled)
      return fail(kConnectionDisabled);
    // Decryption comes after the enabled check, so a disabled connection's key is not opened.
    auto key = decrypt_api_key(entry.api_key_ciphertext, environment);
    if (!key)
      return fail(std::move(key.error()));
    ResolvedProvider resolved(std::move(entry), std::move(*key));
    // An empty stored ciphertext decrypts to an empty key without error, so absence is caught
    // here. The check reads resolved.profile because `entry` has been moved from.
    if (resolved.api_key.empty() && !api_key_optional(resolved.profile))
      return fail(kConnectionKeyMissing);
    return resolved;
  }
  return fail(kConnectionNotConfigured);
}

boost::asio::awaitable<Result<ResolvedProvider>>
resolve_enabled_provider_on_pool(std::string connection_id,
                                 const AiServiceEnvironment& environment) {
  co_return co_await async::run_blocking(
      [&] { return resolve_enabled_provider(connection_id, environment); });
}

} // namespace kavro::ai
