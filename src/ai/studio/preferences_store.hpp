#pragma once

// The service preferences (`config/ai-service-preferences.json`): the default connection per
// capability, the last test outcome per connection and capability, and the front end's routing
// value. A save checks them against the stored connections; every change of the connections
// prunes what no longer names a usable connection. No generation reads them.

#include "ai/records/provider_profile.hpp"
#include "ai/records/service_preferences.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <mutex>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kPreferencesFile = "config/ai-service-preferences.json";
inline constexpr std::string_view kPreferencesUnreadable = "无法读取 AI 服务偏好";
inline constexpr std::string_view kPreferencesMalformed = "AI 服务偏好格式无效";

// Held around each read-change-write of the connections file and the preferences file together
// (a connection change and its pruning are one step), so that two callers never interleave.
std::mutex& ai_settings_mutex(const AiServiceEnvironment& environment);

// The stored preferences; the defaults when there is no file.
Result<ServicePreferences> load_service_preferences(const AiServiceEnvironment& environment);

// Checks and stores the preferences as received (the old file is never read).
Result<ServicePreferences> save_service_preferences(ServicePreferences preferences,
                                                    const AiServiceEnvironment& environment);

// After the connection `profile_id` was saved or deleted, `profiles` being the new list: forgets
// its states and those of its bindings, drops what no longer names a usable connection, writes
// the file (also when nothing changed). The caller holds `ai_settings_mutex`.
Status save_service_state(std::string_view profile_id, const std::vector<ProviderProfile>& profiles,
                          const AiServiceEnvironment& environment);

} // namespace kavro::ai
