#pragma once

// Whether one stored or submitted AI connection is usable and safe: its identity and names, its
// protocol and preset, its model bindings, the declared capabilities and their models, the one
// model the fal adapter speaks, and its base URL against the network policy. A pure function of
// the profile: no disk, no network.

#include "ai/records/provider_profile.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kProviderNameOrModelInvalid = "请填写有效的服务名称和模型";
inline constexpr std::string_view kProtocolUnsupported = "不支持的 AI 协议";
inline constexpr std::string_view kPresetUnknown = "服务商尚未实现或配置标识无效";
inline constexpr std::string_view kPresetMismatch = "所选服务商不支持此协议或能力";
inline constexpr std::string_view kTooManyBindings = "单连接模型数量超过安全上限";
inline constexpr std::string_view kDuplicateBinding = "重复的模型身份";
inline constexpr std::string_view kNoCapability = "至少选择一种服务能力";
inline constexpr std::string_view kCapabilityNotInProtocol = "所选协议不支持已声明的能力";
inline constexpr std::string_view kFalModelOnly =
    "当前 fal 视频适配器仅支持 Kling 2.5 Turbo Pro 文生视频";
inline constexpr std::string_view kCapabilityListInvalid = "服务能力配置无效";
inline constexpr std::string_view kBaseUrlInvalid = "API 地址格式无效";
inline constexpr std::string_view kOwnServiceRefused =
    "Kavro 业务服务器不能用作 AI 服务地址；请填写 AI 供应商或自己的中转地址";
inline constexpr std::string_view kApiKeyTooLong = "API Key 长度超出限制";

inline constexpr std::string_view kFalVideoModel =
    "fal-ai/kling-video/v2.5-turbo/pro/text-to-video";
inline constexpr std::size_t kMaxBindings = 2000;
inline constexpr std::size_t kMaxStoredKeyBytes = 32768;

// "请填写 C 能力的模型 ID" for the capability word C as written.
std::string capability_model_missing(std::string_view capability);

// The first rule the profile breaks, in the rules' order, with its message.
Status validate_provider_profile(const ProviderProfile& profile);

} // namespace kavro::ai
