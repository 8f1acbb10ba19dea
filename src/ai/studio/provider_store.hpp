#pragma once

// The AI connections of the installation: `config/ai-providers.json` below the data root, one
// JSON array of profiles in the order the front end lists them, replaced whole on every change.
// API keys are stored only sealed for the current user (`platform::protect`, user scope) and
// leave the store in clear only through `decrypt_api_key`; no reply carries a stored key.

#include "ai/records/provider_profile.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kProvidersFile = "config/ai-providers.json";

inline constexpr std::string_view kKeyEncodingDamaged = "AI 凭据格式损坏";
inline constexpr std::string_view kKeyNotDecryptable = "Windows DPAPI 无法解密 AI API Key";
inline constexpr std::string_view kKeyNotText = "AI 凭据不是有效文本";
inline constexpr std::string_view kKeyNotEncryptable = "Windows DPAPI 无法加密 API Key";
inline constexpr std::string_view kIdentityConflict = "模型身份与其他连接冲突，请重新添加模型";
inline constexpr std::string_view kInvalidProviderId = "无效的服务 ID";

inline constexpr std::size_t kMaxApiKeyArgumentBytes = 4096;

// The stored profiles in file order; none when the file is not there.
Result<std::vector<ProviderProfile>>
load_provider_profiles(const AiServiceEnvironment& environment);

// The clear key of a stored `apiKeyCiphertext` (empty for empty).
Result<std::string> decrypt_api_key(std::string_view ciphertext,
                                    const AiServiceEnvironment& environment);

// The text to store for a non-empty, trimmed key.
Result<std::string> protect_api_key(std::string_view key, const AiServiceEnvironment& environment);

Result<std::vector<ProviderProfileView>>
list_provider_profiles(const AiServiceEnvironment& environment);

// Stores the profile at the end of the list with `api_key` sealed (blank: the key stored under
// the same id stays), then prunes the service preferences; the view of what was saved.
Result<ProviderProfileView> save_provider_profile(ProviderProfile profile, std::string_view api_key,
                                                  const AiServiceEnvironment& environment);

// Removes the profile of `id` (none is no error), then prunes the service preferences.
Status delete_provider_profile(std::string_view id, const AiServiceEnvironment& environment);

} // namespace kavro::ai
