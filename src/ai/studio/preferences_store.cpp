/*
 * Loads, checks and writes the service preferences file under the app data root. Both writing
 * paths end in one atomic save, but they differ in locking: `save_service_preferences` takes the
 * settings mutex itself, while `save_service_state` relies on its caller holding it. A full save
 * is checked against the stored profiles, whereas the state save prunes the preferences already on
 * disk.
 */
#include "ai/studio/preferences_store.hpp"

#include "ai/records/provider_connections.hpp"
#include "ai/studio/data_folders.hpp"
#include "ai/studio/provider_store.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kavro::ai {
namespace {

Status write_preferences(const ServicePreferences& preferences,
                         const AiServiceEnvironment& environment) {
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    return fail(std::move(root.error()));
  return fs::save_file_atomically(*root / kPreferencesFile,
                                  write_service_preferences_pretty(preferences));
}

} // namespace

std::mutex& ai_settings_mutex(const AiServiceEnvironment& environment) {
  return environment.locks->settings;
}

Result<ServicePreferences> load_service_preferences(const AiServiceEnvironment& environment) {
  auto root = app_data_root(*environment.root_slot);
  if (!root)
    return fail(std::move(root.error()));
  const std::filesystem::path file = *root / kPreferencesFile;
  std::error_code error;
  // Anything but a regular file, such as a missing path or a folder, yields the defaults; only a
  // file that exists but cannot be read or parsed is an error.
  if (!std::filesystem::is_regular_file(file, error))
    return ServicePreferences{};
  auto bytes = fs::read_whole_file(file, {.follow_links = true, .never_block = true});
  if (!bytes)
    return fail(kPreferencesUnreadable);
  auto preferences = read_service_preferences_from_text(*bytes);
  if (!preferences)
    return fail(kPreferencesMalformed);
  return preferences;
}

Result<ServicePreferences> save_service_preferences(ServicePreferences preferences,
                                                    const AiServiceEnvironment& environment) {
  // Held from loading the profiles to the write, so that the connections cannot change under this
  // lock between the check and the save.
  std::lock_guard lock(ai_settings_mutex(environment));
  auto profiles = load_provider_profiles(environment);
  if (!profiles)
    return fail(std::move(profiles.error()));
  if (auto checked = check_service_preferences(preferences, expand_provider_connections(*profiles));
      !checked)
    return fail(std::move(checked.error()));
  if (auto written = write_preferences(preferences, environment); !written)
    return fail(std::move(written.error()));
  return preferences;
}

Status save_service_state(std::string_view profile_id, const std::vector<ProviderProfile>& profiles,
                          const AiServiceEnvironment& environment) {
  // Taking the settings mutex here would lock a `std::mutex` twice on the caller's thread. A file
  // that fails to load ends the call before the write, so it is not replaced by defaults.
  auto preferences = load_service_preferences(environment);
  if (!preferences)
    return fail(std::move(preferences.error()));
  return write_preferences(prune_service_state(std::move(*preferences), profile_id, profiles),
                           environment);
}

} // namespace kavro::ai
