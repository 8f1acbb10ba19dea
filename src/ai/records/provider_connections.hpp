#pragma once

// What the stored provider profiles become for requests: the list of connections (a profile and
// each of its enabled model bindings), whether a connection needs a key, the view the front end
// receives, and the rules the service preferences keep against that list. Pure functions: the
// files, their locks and the key protection are the service's.

#include "ai/records/provider_profile.hpp"
#include "ai/records/service_preferences.hpp"
#include "core/result.hpp"

#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view default_service_unusable = "默认服务未配置、已停用或不支持此能力";
inline constexpr std::string_view too_many_connection_states = "连接状态过多";
inline constexpr std::string_view connection_state_unknown_service = "连接状态引用未知服务";
inline constexpr std::string_view connection_state_malformed = "连接状态格式无效";

// True when the connection works without an API key.
bool api_key_optional(const ProviderProfile& profile);
// A stored key, or no key needed.
bool provider_configured(const ProviderProfile& profile);

ProviderProfileView make_provider_profile_view(const ProviderProfile& profile);

// The connections of the profiles in file order: a profile without bindings as it is; a profile
// with bindings first itself without them (only when it lists capabilities of its own), then one
// connection per enabled binding.
std::vector<ProviderProfile>
expand_provider_connections(const std::vector<ProviderProfile>& profiles);

// The rules a record meets before it is stored, in their order: every default, the number of
// connection states, then the states connection by connection.
Status check_service_preferences(const ServicePreferences& preferences,
                                 const std::vector<ProviderProfile>& connections);

// After the profile `profile_id` was saved or deleted (`profiles` is the list after the change):
// the states of that profile and of its bindings go, and so do the defaults and states that no
// longer name a usable connection. The routing value stays.
ServicePreferences prune_service_state(ServicePreferences preferences, std::string_view profile_id,
                                       const std::vector<ProviderProfile>& profiles);

} // namespace kavro::ai
