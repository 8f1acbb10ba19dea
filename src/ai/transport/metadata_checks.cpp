/*
 * Decides whether a model binding may be accepted and, if not, returns the text of the first rule
 * it breaks. The work starts in validate_model_metadata, which scans the whole metadata tree for
 * secrets, then checks the protocol's mapping, the identity, the size and finally the optional
 * members. The helpers share no state; each reads the parsed JSON it is given and passes a failed
 * Status straight up. Because the first failure wins, the order of the checks decides what the
 * user reads, and objects with free member names are walked in sorted order to keep that answer
 * stable.
 */
#include "ai/transport/metadata_checks.hpp"

#include "ai/records/http_mapping.hpp"
#include "ai/records/image_mapping.hpp"
#include "ai/transport/detail/mapping_validation.hpp"
#include "ai/transport/image_protocol.hpp"
#include "ai/transport/mapping_checks.hpp"
#include "ai/transport/provider_protocols.hpp"
#include "core/http/header.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/one_of.hpp"
#include "core/text/utf8.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace kavro::ai {

namespace {

// Both minimums count the prefix: 20 less "sk-" and 24 less "Bearer " each leave 17 bytes of key,
// so a short text such as "sk-demo" passes.
constexpr std::size_t literal_key_min_bytes = 20;
constexpr std::size_t literal_bearer_min_bytes = 24;
// Written in folded form, lower case without '-' or '_', because names are folded before the
// comparison; an entry with a separator could never match.
constexpr std::array<std::string_view, 7> secret_member_names{
    "token", "apikey", "secret", "password", "apitoken", "credential", "authorization"};
// Compared whole and case-sensitively, so "bearer ${API_KEY}" is refused under a secret name.
constexpr std::array<std::string_view, 4> key_templates{"${API_KEY}", "Key ${API_KEY}",
                                                        "Basic ${API_KEY}", "Bearer ${API_KEY}"};

// Lengths are in UTF-8 bytes, not characters: 100 bytes hold 33 Chinese characters of three bytes
// each.
constexpr std::size_t max_binding_name_bytes = 100;
constexpr std::size_t max_binding_model_bytes = 200;
constexpr std::array<std::string_view, 3> tier_members{"costClass", "speedClass", "qualityClass"};
constexpr std::array<std::string_view, 4> tiers{"LOW", "MEDIUM", "HIGH", "UNKNOWN"};
constexpr std::size_t max_catalog_entries = 50;
constexpr std::size_t max_catalog_text_bytes = 29;
constexpr std::uint64_t max_catalog_seconds = 60;
constexpr std::uint32_t min_image_side = 64;
constexpr std::uint32_t max_image_side = 4096;

Status refused(std::string_view text) {
  return fail(text);
}

// Judges by prefix and length. A long "Bearer " text that contains the key reference is a template
// rather than a key, so it passes.
bool is_literal_credential(const std::string& text) {
  if (text.size() >= literal_key_min_bytes && text.starts_with("sk-"))
    return true;
  return text.starts_with("Bearer ") && text.size() >= literal_bearer_min_bytes &&
         text.find(kApiKeyReference) == std::string::npos;
}

// Folding makes "API-Key", "api_key" and "apiKey" all equal "apikey". The whole name must match,
// so "uploadTokens", folded to "uploadtokens", is not a secret name.
bool is_secret_member_name(std::string_view name) {
  std::string folded = ascii_lowered(name);
  std::erase_if(folded, [](char c) { return c == '-' || c == '_'; });
  return text::is_one_of(secret_member_names, folded);
}

// Null means either that `object` is no object or that the member is absent; a member holding JSON
// null still gives a pointer. The pointer refers into `object` and lasts only as long as that
// stays unchanged.
const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// An absent tier passes, but one that is present must be exactly one of the upper-case names; JSON
// null is refused.
Status check_tiers(const json::Value& metadata) {
  for (std::string_view name : tier_members) {
    const json::Value* tier = member(metadata, name);
    if (tier && !(tier->is_string() && text::is_one_of(tiers, tier->get_ref<const std::string&>())))
      return refused(kMetadataTierInvalid);
  }
  return {};
}

// A null `list` stands for a missing member and is refused, while an empty array passes.
Status check_catalog_texts(const json::Value* list) {
  if (!list || !list->is_array())
    return refused(kVideoCatalogFieldInvalid);
  if (list->size() > max_catalog_entries)
    return refused(kVideoCatalogTooLarge);
  for (const json::Value& text : *list) {
    if (!text.is_string() || text.get_ref<const std::string&>().empty() ||
        text.get_ref<const std::string&>().size() > max_catalog_text_bytes)
      return refused(kVideoCatalogTextInvalid);
  }
  return {};
}

// Once a catalog exists, all three lists are required. "video": null therefore fails at the first
// one, since `member` finds nothing in a non-object.
Status check_video_catalog(const json::Value& catalog) {
  for (std::string_view name : {"aspectRatios", "resolutions"}) {
    if (auto texts = check_catalog_texts(member(catalog, name)); !texts)
      return texts;
  }
  const json::Value* durations = member(catalog, "durations");
  if (!durations || !durations->is_array())
    return refused(kVideoCatalogFieldInvalid);
  if (durations->size() > max_catalog_entries)
    return refused(kVideoCatalogTooLarge);
  for (const json::Value& seconds : *durations) {
    // A whole number may be held signed or unsigned. Testing the sign first keeps -1 from being
    // read as a huge unsigned value, and 5.0, held as a float, is refused.
    bool whole = seconds.is_number_unsigned() ||
                 (seconds.is_number_integer() && seconds.get<std::int64_t>() >= 0);
    if (!whole || seconds.get<std::uint64_t>() < 1 ||
        seconds.get<std::uint64_t>() > max_catalog_seconds)
      return refused(kVideoCatalogDurationInvalid);
  }
  return {};
}

// The whole text must be digits: from_chars takes no leading space or sign, the end check refuses
// "512px", and a value beyond 32 bits comes back as an error.
std::optional<std::uint32_t> decimal(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

// For "9:16" and "720x1280" the split at the first 'x' gives 720 and 1280; both lie within 64 to
// 4096 and 720 < 1280, so it passes. "720x1280x2" fails because "1280x2" is not a number.
Status check_image_size(const std::string& ratio, const json::Value& size) {
  if (ratio != "1:1" && ratio != "9:16" && ratio != "16:9")
    return refused(kImageSizeRatioInvalid);
  if (!size.is_string())
    return refused(kImageSizeNotText);
  std::string_view text = size.get_ref<const std::string&>();
  auto x = text.find('x');
  if (x == std::string_view::npos)
    return refused(kImageSizeNeedsX);
  auto width = decimal(text.substr(0, x));
  if (!width)
    return refused(kImageWidthInvalid);
  auto height = decimal(text.substr(x + 1));
  if (!height)
    return refused(kImageHeightInvalid);
  auto side_ok = [](std::uint32_t side) {
    return side >= min_image_side && side <= max_image_side;
  };
  // Only "1:1" is exact; the other two ratios check orientation alone, so "16:9" accepts 1024x768.
  bool shaped = ratio == "1:1"    ? *width == *height
                : ratio == "9:16" ? *width < *height
                                  : *width > *height;
  if (!side_ok(*width) || !side_ok(*height) || !shaped)
    return refused(kImageSizeOutOfShape);
  return {};
}

Status check_image_sizes(const json::Value& sizes) {
  if (!sizes.is_object())
    return refused(kImageSizesInvalid);
  std::vector<const std::string*> ratios;
  for (const auto& [ratio, size] : sizes.items())
    ratios.push_back(&ratio);
  // With several bad entries, the one reported is the first by name, whatever order the object
  // holds them in.
  std::ranges::sort(ratios, [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* ratio : ratios) {
    if (auto checked = check_image_size(*ratio, sizes.at(*ratio)); !checked)
      return checked;
  }
  return {};
}

bool identity_valid(const ModelBinding& binding) {
  return Uuid::parse(binding.id).has_value() && !text::is_blank(binding.name) &&
         binding.name.size() <= max_binding_name_bytes && !text::is_blank(binding.model) &&
         binding.model.size() <= max_binding_model_bytes &&
         protocol_serves(binding.protocol, binding.capability);
}

// A missing, an unreadable and an invalid mapping each get their own answer; the last comes from
// validate_http_mapping.
Status check_http_mapping_member(const json::Value& metadata) {
  const json::Value* mapping = member(metadata, "genericHttp");
  if (!mapping)
    return refused(kBindingNeedsHttpMapping);
  auto read = http_mapping_from_value(*mapping);
  if (!read)
    return refused(kBindingHttpMappingUnreadable);
  return validate_http_mapping(*read);
}

Status check_image_mapping_member(const json::Value& metadata) {
  const json::Value* mapping = member(metadata, "genericImage");
  if (!mapping)
    return refused(kBindingNeedsImageMapping);
  auto read = image_mapping_from_value(*mapping);
  if (!read)
    return refused(kBindingImageMappingUnreadable);
  return validate_image_mapping(*read);
}

} // namespace

// Recurses depth first and stops at the first finding. Numbers, booleans and null pass here,
// though not as the value of a secret-named member.
Status reject_embedded_secrets(const json::Value& value) {
  if (value.is_string())
    return is_literal_credential(value.get_ref<const std::string&>())
               ? refused(kMetadataLiteralCredential)
               : Status{};
  if (value.is_array()) {
    for (const json::Value& element : value) {
      if (auto clean = reject_embedded_secrets(element); !clean)
        return clean;
    }
    return {};
  }
  if (!value.is_object())
    return {};
  std::vector<const json::Member*> members;
  for (const json::Member& item : value.get_ref<const json::Value::object_t&>())
    members.push_back(&item);
  std::ranges::sort(
      members, [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
  for (const json::Member* item : members) {
    // The name is judged before the value is entered, so even null or an empty text under "token"
    // is refused. {"api_key": "Bearer ${API_KEY}"} passes here and again in the recursion, where
    // its 17 bytes stay under the 24-byte minimum.
    if (is_secret_member_name(item->first) &&
        !(item->second.is_string() &&
          text::is_one_of(key_templates, item->second.get_ref<const std::string&>())))
      return refused(kMetadataSecretMember);
    if (auto clean = reject_embedded_secrets(item->second); !clean)
      return clean;
  }
  return {};
}

Status validate_model_metadata(const ModelBinding& binding) {
  const json::Value& metadata = binding.metadata;
  if (auto clean = reject_embedded_secrets(metadata); !clean)
    return clean;
  // Runs before the identity check, so a binding with both a bad id and no HTTP mapping reports
  // the mapping; the image mapping comes after identity.
  if (binding.protocol == "CUSTOM_HTTP_JSON") {
    if (auto mapping = check_http_mapping_member(metadata); !mapping)
      return mapping;
  }
  if (!identity_valid(binding))
    return refused(kBindingIdentityInvalid);
  if (binding.protocol == "generic-image") {
    if (auto mapping = check_image_mapping_member(metadata); !mapping)
      return mapping;
  }
  // The task configuration is the binding's own `video` field, separate from the metadata member
  // "video" checked further down.
  if (binding.protocol == "generic-video" || binding.protocol == "generic-media") {
    if (!binding.video)
      return refused(kBindingNeedsVideoConfig);
    if (auto config = validate_generic_video_config(*binding.video); !config)
      return config;
  }
  // The writer puts NaN and infinities as null, so every held value has a compact text.
  if (json::write_compact(metadata).size() > kMaxMetadataBytes)
    return refused(kMetadataTooLarge);
  if (auto tiers_ok = check_tiers(metadata); !tiers_ok)
    return tiers_ok;
  if (const json::Value* catalog = member(metadata, "video")) {
    if (auto catalog_ok = check_video_catalog(*catalog); !catalog_ok)
      return catalog_ok;
  }
  if (const json::Value* sizes = member(metadata, "imageSizes")) {
    if (auto sizes_ok = check_image_sizes(*sizes); !sizes_ok)
      return sizes_ok;
  }
  return {};
}

} // namespace kavro::ai
