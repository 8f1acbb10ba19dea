/*
 * Checks a provider profile rule by rule and stops at the first one broken.
 * validate_provider_profile sets the order: identity, metadata, protocol, preset, then model
 * bindings, capabilities and base URL through the helpers above it, and finally the key's size.
 * Preset and capability rules both lean on protocol_serves, while the preset table narrows what a
 * named provider may declare. Moving a check changes which message a profile with several faults
 * gets.
 */
#include "ai/studio/detail/provider_validation.hpp"

#include "ai/transport/metadata_checks.hpp"
#include "ai/transport/policy.hpp"
#include "ai/transport/provider_protocols.hpp"
#include "core/text/utf8.hpp"
#include "core/url/url.hpp"
#include "core/uuid.hpp"
#include "shell/runtime_profile.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

namespace kavro::ai {
namespace {

// The limits are compared with std::string sizes, so they count bytes: 80 bytes hold 26 Chinese
// characters of three UTF-8 bytes each, not 80.
constexpr std::size_t kMaxNameBytes = 80;
// Tighter than kMaxModelBytes and tested first: a text model of 170 bytes is refused by the
// identity check, although an image model of that length is accepted.
constexpr std::size_t kMaxTextModelBytes = 160;
constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxCapabilities = 4;

constexpr std::array<std::string_view, 4> kCapabilityWords = {"text", "image", "video", "tts"};

struct Preset {
  std::string_view id;
  // Empty: the profile's own protocol, with that protocol's capabilities.
  std::string_view protocol;
  std::array<std::string_view, 3> capabilities;
};

constexpr std::array<Preset, 34> kPresets = {{
    {"openai", "openai-compatible", {"text", "image", "tts"}},
    {"xai", "openai-compatible", {"text"}},
    {"glm", "openai-compatible", {"text"}},
    {"groq", "openai-compatible", {"text"}},
    {"kimi", "openai-compatible", {"text"}},
    {"qwen", "openai-compatible", {"text"}},
    {"cohere", "openai-compatible", {"text"}},
    {"mistral", "openai-compatible", {"text"}},
    {"localai", "openai-compatible", {"text"}},
    {"deepseek", "openai-compatible", {"text"}},
    {"together", "openai-compatible", {"text"}},
    {"fireworks", "openai-compatible", {"text"}},
    {"deepinfra", "openai-compatible", {"text"}},
    {"lm-studio", "openai-compatible", {"text"}},
    {"openrouter", "openai-compatible", {"text"}},
    {"siliconflow", "openai-compatible", {"text"}},
    {"baidu-qianfan", "openai-compatible", {"text"}},
    {"tencent-hunyuan", "openai-compatible", {"text"}},
    {"huggingface-endpoint", "openai-compatible", {"text"}},
    {"claude", "anthropic", {"text"}},
    {"gemini", "gemini", {"text", "image", "video"}},
    {"doubao", "ark", {"text", "image", "video"}},
    {"ollama", "OLLAMA_NATIVE", {"text"}},
    {"elevenlabs", "elevenlabs", {"tts"}},
    {"cloudflare", "cloudflare-image", {"image"}},
    {"kling", "fal-kling", {"video"}},
    {"wan", "wan-video", {"video"}},
    {"luma", "luma-video", {"video"}},
    {"minimax", "minimax-video", {"video"}},
    {"runway", "runway-video", {"video"}},
    {"openai-video", "openai-video", {"video"}},
    {"custom", "", {}},
    {"universal", "", {}},
    {"replicate", "", {}},
}};

// Returns a pointer into the static table, so it stays valid; null means the id is unknown.
const Preset* find_preset(std::string_view id) {
  for (const Preset& preset : kPresets) {
    if (preset.id == id)
      return &preset;
  }
  return nullptr;
}

// A profile with no capabilities passes the capability test, as all_of holds for an empty list;
// check_bindings deals with that case. For "openai", the list text and tts passes, but text and
// video does not.
bool preset_allows(const Preset& preset, const ProviderProfile& profile) {
  if (preset.protocol.empty())
    return std::ranges::all_of(profile.capabilities, [&](const std::string& capability) {
      return protocol_serves(profile.protocol, capability);
    });
  if (profile.protocol != preset.protocol)
    return false;
  return std::ranges::all_of(profile.capabilities, [&](const std::string& capability) {
    // The rows' unused slots are empty and allow nothing.
    return !capability.empty() &&
           std::ranges::find(preset.capabilities, capability) != preset.capabilities.end();
  });
}

// Names the same ids as the table rows with an empty protocol. A new open row missing here would
// still have to declare a capability when it has no models. An absent preset does not count as
// open.
bool is_open_preset(const std::optional<std::string>& preset) {
  return preset && (*preset == "custom" || *preset == "universal" || *preset == "replicate");
}

bool is_capability_word(std::string_view word) {
  return std::ranges::find(kCapabilityWords, word) != kCapabilityWords.end();
}

// The model a capability word is served with; none for a word that is no capability.
std::optional<std::string> model_for(const ProviderProfile& profile, std::string_view capability) {
  if (capability == "text")
    return profile.text_model;
  if (capability == "image")
    return profile.image_model;
  if (capability == "video")
    return profile.video_model;
  if (capability == "tts")
    return profile.speech_model;
  return std::nullopt;
}

// Without bindings, a profile has to declare a capability unless its preset is open. With
// bindings, an empty capability list is accepted and the bindings themselves are checked.
Status check_bindings(const ProviderProfile& profile) {
  if (profile.models.empty()) {
    if (profile.capabilities.empty() && !is_open_preset(profile.preset_id))
      return fail(kNoCapability);
    return {};
  }
  // Tested before the loop, which bounds the work below to kMaxBindings entries.
  if (profile.models.size() > kMaxBindings)
    return fail(kTooManyBindings);
  // Holds views of the ids, not copies; the profile outlives the set. Ids count as duplicates only
  // when byte for byte equal.
  std::unordered_set<std::string_view> seen;
  for (const ModelBinding& binding : profile.models) {
    if (auto valid = validate_model_metadata(binding); !valid)
      return valid;
    if (!seen.insert(binding.id).second)
      return fail(kDuplicateBinding);
  }
  return {};
}

Status check_capabilities(const ProviderProfile& profile) {
  for (const std::string& capability : profile.capabilities) {
    const auto model = model_for(profile, capability);
    // A word outside the four has no model and so gets the missing-model message as well.
    if (!model || text::is_blank(*model) || model->size() > kMaxModelBytes)
      return fail(capability_model_missing(capability));
    if (!protocol_serves(profile.protocol, capability))
      return fail(kCapabilityNotInProtocol);
  }
  return {};
}

Status check_base_url(const ProviderProfile& profile) {
  auto base = url::Url::parse(text::trim(profile.base_url));
  if (!base)
    return fail(kBaseUrlInvalid);
  auto cloud = url::Url::parse(shell::built_in_runtime_profile().server_url);
  const std::string_view cloud_host = cloud ? cloud->host() : std::string_view();
  // Only hosts are compared, so another port or path on the same server is refused too.
  if (base->host() == cloud_host)
    return fail(kOwnServiceRefused);
  return check_ai_endpoint_policy(*base, read_network_permissions(profile.model_metadata));
}

} // namespace

std::string capability_model_missing(std::string_view capability) {
  return "请填写 " + std::string(capability) + " 能力的模型 ID";
}

Status validate_provider_profile(const ProviderProfile& profile) {
  // An empty text model is accepted at this point; check_capabilities demands one only when "text"
  // is declared.
  if (!Uuid::parse(profile.id) || text::is_blank(profile.name) ||
      profile.name.size() > kMaxNameBytes || profile.text_model.size() > kMaxTextModelBytes)
    return fail(kProviderNameOrModelInvalid);
  if (auto clean = reject_embedded_secrets(profile.model_metadata); !clean)
    return clean;
  // An empty capability list is how an unknown protocol shows itself.
  if (protocol_capabilities(profile.protocol).empty())
    return fail(kProtocolUnsupported);
  // The preset is optional; without one, the protocol alone limits the capabilities.
  if (profile.preset_id) {
    const Preset* preset = find_preset(*profile.preset_id);
    if (preset == nullptr)
      return fail(kPresetUnknown);
    if (!preset_allows(*preset, profile))
      return fail(kPresetMismatch);
  }
  if (auto bindings = check_bindings(profile); !bindings)
    return bindings;
  if (auto capabilities = check_capabilities(profile); !capabilities)
    return capabilities;
  // Applies to the protocol even when "video" is not among the declared capabilities.
  if (profile.protocol == "fal-kling" && profile.video_model != kFalVideoModel)
    return fail(kFalModelOnly);
  // There are only four words, so a fifth entry means that one is repeated.
  if (profile.capabilities.size() > kMaxCapabilities ||
      !std::ranges::all_of(profile.capabilities, is_capability_word))
    return fail(kCapabilityListInvalid);
  if (auto base = check_base_url(profile); !base)
    return base;
  // Measures the key in its stored, encrypted form, not the key the user typed; exactly
  // kMaxStoredKeyBytes still passes.
  if (profile.api_key_ciphertext.size() > kMaxStoredKeyBytes)
    return fail(kApiKeyTooLong);
  return {};
}

} // namespace kavro::ai
