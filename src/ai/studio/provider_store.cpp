/*
 * Reads and rewrites the list of AI connections and converts keys between clear text and base64 of
 * their sealed bytes. Saving and deleting follow one path: take the settings mutex, load the list,
 * change it in memory, write it whole, then pass the new list to save_service_state. Loading and
 * listing take no lock.
 */
#include "ai/studio/provider_store.hpp"

#include "ai/records/provider_connections.hpp"
#include "ai/studio/data_folders.hpp"
#include "ai/studio/detail/provider_validation.hpp"
#include "ai/studio/preferences_store.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <filesystem>
#include <openssl/crypto.h>
#include <set>
#include <span>
#include <system_error>
#include <utility>

namespace kavro::ai {
namespace {

// Clear key bytes are wiped before their buffer is let go.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Both callers hold the settings mutex from their load up to this write. The list is serialised
// before the file is touched, so a serialising error leaves the stored file as it was.
Status write_profiles(const std::vector<ProviderProfile>& profiles,
                      const AiServiceEnvironment& environment) {
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    return fail(std::move(root.error()));
  auto bytes = write_provider_profiles_pretty(profiles);
  if (!bytes)
    return fail(std::move(bytes.error()));
  return fs::save_file_atomically(*root / kProvidersFile, *bytes);
}

// The ids the saved profile brings: its own and its bindings'.
std::set<std::string, std::less<>> identities_of(const ProviderProfile& profile) {
  std::set<std::string, std::less<>> ids{profile.id};
  for (const ModelBinding& binding : profile.models)
    ids.insert(binding.id);
  return ids;
}

// Resolution takes the first expanded entry with a matching id, so an id shared by two profiles
// would make the choice depend on file order. If a stored profile has binding m1, a different
// profile bringing m1 is a conflict, whether as its own id or as a binding's.
bool conflicts_with(const ProviderProfile& stored,
                    const std::set<std::string, std::less<>>& identities) {
  if (identities.contains(stored.id))
    return true;
  for (const ModelBinding& binding : stored.models) {
    if (identities.contains(binding.id))
      return true;
  }
  return false;
}

// Returns the ciphertext to store, not the clear key.
Result<std::string> stored_key_for(ProviderProfile& profile, std::string_view api_key,
                                   const std::vector<ProviderProfile>& stored,
                                   const AiServiceEnvironment& environment) {
  // Surrounding whitespace is not part of the key, and an argument of whitespace alone counts as
  // blank.
  const std::string_view trimmed = text::trim(api_key);
  if (!trimmed.empty())
    return protect_api_key(trimmed, environment);
  // A blank key keeps the stored one: a key can be replaced through a save, never removed.
  for (const ProviderProfile& existing : stored) {
    if (existing.id == profile.id)
      return existing.api_key_ciphertext;
  }
  // A new profile saved without a key gets an empty ciphertext, which decrypt_api_key later turns
  // into an empty key.
  return std::string();
}

} // namespace

Result<std::vector<ProviderProfile>>
load_provider_profiles(const AiServiceEnvironment& environment) {
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    return fail(std::move(root.error()));
  const std::filesystem::path file = *root / kProvidersFile;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::status(file, error)))
    return std::vector<ProviderProfile>{};
  // A read failure is passed on instead of yielding an empty list; otherwise the next save would
  // write the file without the stored profiles.
  auto bytes = fs::read_whole_file(file, {.follow_links = true, .never_block = true});
  if (!bytes)
    return fail(std::move(bytes.error()));
  return read_provider_profiles_file(*bytes);
}

Result<std::string> decrypt_api_key(std::string_view ciphertext,
                                    const AiServiceEnvironment& environment) {
  // Empty means that no key was stored, so there is nothing to decode or unseal.
  if (ciphertext.empty())
    return std::string();
  auto blob = text::decode_base64(ciphertext);
  if (!blob)
    return fail(kKeyEncodingDamaged);
  auto opened = platform::unprotect(*blob, platform::ProtectScope::User, kKeyNotDecryptable,
                                    environment.protect);
  if (!opened)
    return fail(std::move(opened.error()));
  // The wrapper takes the buffer before the text check, so both the failing and the successful
  // return wipe it. The string returned is a separate copy that the caller has to wipe.
  const WipedBytes clear{std::move(*opened)};
  const std::string_view key(reinterpret_cast<const char*>(clear.bytes.data()), clear.bytes.size());
  if (!text::is_valid_utf8(key))
    return fail(kKeyNotText);
  return std::string(key);
}

Result<std::string> protect_api_key(std::string_view key, const AiServiceEnvironment& environment) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.data()),
                                            key.size());
  auto sealed = platform::protect(bytes, platform::ProtectScope::User, kKeyNotEncryptable,
                                  environment.protect);
  if (!sealed)
    return fail(std::move(sealed.error()));
  // The sealed bytes are arbitrary binary, while the file is JSON text, hence base64.
  return text::encode_base64(*sealed);
}

Result<std::vector<ProviderProfileView>>
list_provider_profiles(const AiServiceEnvironment& environment) {
  auto profiles = load_provider_profiles(environment);
  if (!profiles)
    return fail(std::move(profiles.error()));
  std::vector<ProviderProfileView> views;
  for (const ProviderProfile& profile : *profiles)
    views.push_back(make_provider_profile_view(profile));
  return views;
}

Result<ProviderProfileView> save_provider_profile(ProviderProfile profile, std::string_view api_key,
                                                  const AiServiceEnvironment& environment) {
  // Counts bytes of the argument before trimming: 4096 pass, 4097 fail, even if some are spaces.
  if (api_key.size() > kMaxApiKeyArgumentBytes)
    return fail(kApiKeyTooLong);
  // Held until both writes are done. Two saves that loaded the same list would otherwise each
  // write it back, and the later one would drop the other's change.
  std::lock_guard lock(ai_settings_mutex(environment));
  auto stored = load_provider_profiles(environment);
  if (!stored)
    return fail(std::move(stored.error()));
  auto key = stored_key_for(profile, api_key, *stored, environment);
  if (!key)
    return fail(std::move(key.error()));
  // Replaces any ciphertext that came in with the profile, so only a freshly sealed key, the
  // stored one or an empty text is written.
  profile.api_key_ciphertext = std::move(*key);
  if (auto valid = validate_provider_profile(profile); !valid)
    return fail(std::move(valid.error()));
  const auto identities = identities_of(profile);
  std::vector<ProviderProfile> updated;
  for (ProviderProfile& existing : *stored) {
    // The old version of this profile is dropped before the conflict check, since its binding ids
    // would usually clash with the new version's. Saving A into [A, B, C] gives [B, C, A].
    if (existing.id == profile.id)
      continue;
    if (conflicts_with(existing, identities))
      return fail(kIdentityConflict);
    updated.push_back(std::move(existing));
  }
  // Copied rather than moved, because the id and the view below still need the profile.
  updated.push_back(profile);
  if (auto written = write_profiles(updated, environment); !written)
    return fail(std::move(written.error()));
  // Runs after the connections file has been replaced, so an error from here does not mean that
  // the profile was not stored.
  if (auto pruned = save_service_state(profile.id, updated, environment); !pruned)
    return fail(std::move(pruned.error()));
  return make_provider_profile_view(profile);
}

Status delete_provider_profile(std::string_view id, const AiServiceEnvironment& environment) {
  // The parse only checks the form; the removal below compares the id as text.
  if (!Uuid::parse(id))
    return fail(kInvalidProviderId);
  std::lock_guard lock(ai_settings_mutex(environment));
  auto stored = load_provider_profiles(environment);
  if (!stored)
    return fail(std::move(stored.error()));
  // When nothing matches, the unchanged list is still written and the service state still saved.
  std::erase_if(*stored, [&](const ProviderProfile& profile) { return profile.id == id; });
  if (auto written = write_profiles(*stored, environment); !written)
    return written;
  return save_service_state(id, *stored, environment);
}

} // namespace kavro::ai
