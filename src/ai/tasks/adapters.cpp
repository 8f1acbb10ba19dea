/*
 * Turns a provider profile and its key into one of four video backends, and composes the request
 * bodies of the two hosted services. video_adapter_for_provider picks a builder by protocol; the
 * builders put the key in its wiping holder first, then check their inputs, and fill an adapter
 * only when every check has passed. Network permissions are added after building, so an adapter
 * taken straight from a builder has both switched off. The request composers need no adapter and
 * refuse an unsupported ratio or duration before producing a body.
 */
#include "ai/tasks/adapters.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/transport/mapping_checks.hpp"
#include "core/text/one_of.hpp"
#include "core/uuid.hpp"

#include <array>
#include <string.h>

namespace kavro::ai {

namespace {

// Compared with the id after video_adapter_for_provider has mapped its short names: "ark" passes
// there as "ark-video", but given directly to build_video_adapter it is refused.
constexpr std::array<std::string_view, 9> native_adapter_ids{
    "ark-video",    "wan-video",     "google-veo",       "google-omni",  "luma-video",
    "runway-video", "minimax-video", "kling-compatible", "generic-video"};

// Parse, provider rule with loopback HTTP, and no query or fragment, even an empty one.
Result<url::Url> checked_adapter_url(std::string_view base_url, std::string_view has_query) {
  auto parsed = url::Url::parse(base_url);
  if (!parsed)
    return fail(kVideoBaseUrlInvalid);
  if (auto valid = validate_provider_url(*parsed, true); !valid)
    return std::unexpected(valid.error());
  // `has_query` is the refusal text itself, not a flag; it lets the three builders share these
  // checks and differ only in this message.
  if (parsed->query() || parsed->fragment())
    return fail(has_query);
  return parsed;
}

// The length counts bytes and the limit is inclusive: 200 pass, 201 do not. A single slash is
// allowed, while "..", "?" and "#" are refused because they would change the meaning of an address
// the model was placed in.
bool video_model_allowed(std::string_view model) {
  return !model.empty() && model.size() <= kMaxVideoModelBytes &&
         model.find("..") == std::string_view::npos &&
         model.find_first_of("?#") == std::string_view::npos;
}

// The empty line ends the part's header, and the line break after the value belongs to the next
// delimiter, not to the value. Nothing is escaped, so `name` must be a plain literal and the
// boundary must not occur in `value`.
void append_form_part(std::string& body, std::string_view boundary, std::string_view name,
                      std::string_view value) {
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
  body.append(value).append("\r\n");
}

// Takes the builder's result whole, so that a refusal passes through with its own text, and sets
// the permissions that the hosted builders leave false.
template <class Adapter>
Result<VideoBackend> hosted_backend(Result<Adapter> adapter, NetworkPermissions permissions) {
  if (!adapter)
    return std::unexpected(adapter.error());
  adapter->allow_local_ai = permissions.allow_local_ai;
  adapter->allow_lan_ai = permissions.allow_lan_ai;
  return VideoBackend(std::move(*adapter));
}

} // namespace

ApiKey& ApiKey::operator=(const ApiKey& other) {
  // Without this test, assigning a key to itself would wipe the source before it is copied.
  if (this != &other) {
    // The old key goes first: assigning over it could leave its tail behind a shorter key, or
    // release its buffer unwiped.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

ApiKey& ApiKey::operator=(ApiKey&& other) noexcept {
  if (this != &other) {
    wipe();
    // Copied, not moved: moving a std::string can leave a short text's characters in the source
    // object, so the source is wiped explicitly afterwards.
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

// A plain memset just before destruction may be dropped as a dead write; explicit_bzero is not.
// The final clear leaves an empty key that can be assigned again.
void ApiKey::wipe() noexcept {
  // The whole buffer, the short-string area included, so no byte of the key stays behind.
  explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

Result<VideoBackend> video_adapter_for_provider(const ProviderProfile& profile,
                                                std::string api_key) {
  const std::string& protocol = profile.protocol;
  // A missing model becomes an empty text. The fal and native builders refuse it at once; the
  // OpenAI builder accepts it, and build_openai_video_request refuses it later.
  const std::string model = profile.video_model.value_or("");
  const NetworkPermissions permissions = read_network_permissions(profile.model_metadata);
  if (protocol == "fal-kling")
    return hosted_backend(build_fal_kling_adapter(profile.base_url, std::move(api_key), model),
                          permissions);
  if (protocol == "openai-video")
    return hosted_backend(build_openai_video_adapter(profile.base_url, std::move(api_key), model),
                          permissions);
  // The profile is copied whole, with no address or model check at this point; its permissions
  // stay in the copied metadata.
  if (protocol == "CUSTOM_HTTP_JSON")
    return VideoBackend(CustomHttpJsonBackend{profile, ApiKey(std::move(api_key))});
  // Three short protocol names are translated; any other text passes unchanged, so a profile may
  // name a native id such as "luma-video" directly, and an unknown one is refused by
  // build_video_adapter.
  std::string_view adapter_id = protocol;
  if (protocol == "ark")
    adapter_id = "ark-video";
  else if (protocol == "gemini")
    adapter_id = "google-veo";
  else if (protocol == "generic-media")
    adapter_id = "generic-video";
  auto adapter = build_video_adapter(profile.base_url, std::move(api_key), model, adapter_id,
                                     profile.video_config);
  if (!adapter)
    return std::unexpected(adapter.error());
  return VideoBackend(apply_adapter_settings(std::move(*adapter), profile.model_metadata));
}

Result<VideoAdapter> build_video_adapter(std::string_view base_url, std::string api_key,
                                         std::string_view model, std::string_view adapter_id,
                                         std::optional<GenericVideoConfig> config) {
  ApiKey key(std::move(api_key));
  // The order decides which refusal is reported: protocol, address, model, then mapping. An
  // unknown id with a broken address therefore reports the protocol.
  if (!text::is_one_of(native_adapter_ids, adapter_id))
    return fail(kVideoProtocolUnsupported);
  auto parsed = checked_adapter_url(base_url, kVideoBaseUrlHasQuery);
  if (!parsed)
    return std::unexpected(parsed.error());
  if (!video_model_allowed(model))
    return fail(kVideoModelInvalid);
  // Only this id requires a mapping and has it validated; for the other eight it may be absent.
  if (adapter_id == "generic-video") {
    if (!config)
      return fail(kGenericMappingMissing);
    if (auto valid = validate_generic_video_config(*config); !valid)
      return std::unexpected(valid.error());
  }
  VideoAdapter adapter;
  adapter.config = std::move(config);
  adapter.base_url = std::move(*parsed);
  adapter.api_key = std::move(key);
  adapter.model = std::string(model);
  adapter.adapter_id = std::string(adapter_id);
  return adapter;
}

VideoAdapter apply_adapter_settings(VideoAdapter adapter, const json::Value& settings) {
  adapter.settings = settings;
  const NetworkPermissions permissions = read_network_permissions(settings);
  adapter.allow_local_ai = permissions.allow_local_ai;
  adapter.allow_lan_ai = permissions.allow_lan_ai;
  return adapter;
}

Result<OpenAiVideoAdapter> build_openai_video_adapter(std::string_view base_url,
                                                      std::string api_key, std::string_view model) {
  ApiKey key(std::move(api_key));
  auto parsed = checked_adapter_url(base_url, kOpenAiBaseUrlHasQuery);
  if (!parsed)
    return std::unexpected(parsed.error());
  return OpenAiVideoAdapter{{std::move(*parsed), std::move(key), std::string(model)}};
}

Result<FalKlingAdapter> build_fal_kling_adapter(std::string_view base_url, std::string api_key,
                                                std::string_view model) {
  ApiKey key(std::move(api_key));
  // An exact comparison, which is what keeps the adapter's model fixed; an empty or differently
  // versioned id fails before the address is looked at.
  if (model != kFalKlingModel)
    return fail(kFalModelUnsupported);
  auto parsed = checked_adapter_url(base_url, kFalBaseUrlHasQuery);
  if (!parsed)
    return std::unexpected(parsed.error());
  return FalKlingAdapter{{std::move(*parsed), std::move(key), std::string(model)}};
}

Result<OpenAiVideoForm> build_openai_video_request(std::string_view model, std::string_view prompt,
                                                   std::string_view aspect_ratio,
                                                   std::uint32_t seconds) {
  if (model.empty() || model.size() > kMaxVideoModelBytes)
    return fail(kVideoModelInvalid);
  // The ratio selects a fixed pixel size: "9:16" gives 720x1280. "1:1" has a composition hint
  // below but no size here, so it is refused.
  std::string_view size;
  if (aspect_ratio == "9:16")
    size = "720x1280";
  else if (aspect_ratio == "16:9")
    size = "1280x720";
  else
    return fail(kOpenAiRatioUnsupported);
  // Other lengths are refused, not rounded: 5 seconds fails instead of becoming 4 or 8.
  if (seconds != 4 && seconds != 8 && seconds != 12)
    return fail(kOpenAiSecondsUnsupported);
  OpenAiVideoForm form;
  // A fresh random boundary for each form makes a clash with the prompt's own text practically
  // impossible.
  form.boundary = "Kavro" + Uuid::new_v4().to_simple_string();
  append_form_part(form.body, form.boundary, "model", model);
  append_form_part(form.body, form.boundary, "prompt", prompt);
  append_form_part(form.body, form.boundary, "size", size);
  append_form_part(form.body, form.boundary, "seconds", std::to_string(seconds));
  // The two extra hyphens mark the end of the form; without them a receiver would go on waiting
  // for another part.
  form.body.append("--").append(form.boundary).append("--\r\n");
  return form;
}

Result<json::Value> build_fal_kling_request(std::string_view prompt, std::string_view aspect_ratio,
                                            std::uint32_t duration) {
  // Composing first also checks the ratio, so an unsupported ratio is reported before an
  // unsupported duration.
  auto composed = compose_video_prompt(prompt, aspect_ratio);
  if (!composed)
    return std::unexpected(composed.error());
  if (duration != 5 && duration != 10)
    return fail(kFalDurationUnsupported);
  json::Value body = json::Value::object();
  body["aspect_ratio"] = std::string(aspect_ratio);
  // Sent as a JSON string, so 5 becomes "5", not a number.
  body["duration"] = std::to_string(duration);
  body["prompt"] = std::move(*composed);
  return body;
}

// The match is exact, so "4:3" or a ratio with a stray space is refused. The views point at string
// literals and stay valid after the call.
Result<std::string_view> aspect_composition_hint(std::string_view aspect_ratio) {
  if (aspect_ratio == "16:9")
    return "landscape horizontal 16:9 composition; compose natively for widescreen framing, keep "
           "the main subject and important text inside the central safe area";
  if (aspect_ratio == "9:16")
    return "portrait vertical 9:16 composition; compose natively for vertical framing, keep the "
           "main subject and important text inside the central safe area";
  if (aspect_ratio == "1:1")
    return "square 1:1 composition; compose natively for square framing, keep the main subject "
           "and important text inside the central safe area";
  return fail(kVideoRatioUnsupported);
}

Result<std::string> compose_video_prompt(std::string_view prompt, std::string_view aspect_ratio) {
  auto hint = aspect_composition_hint(aspect_ratio);
  if (!hint)
    return std::unexpected(hint.error());
  return std::string(prompt) + "\nComposition: " + std::string(*hint);
}

} // namespace kavro::ai
