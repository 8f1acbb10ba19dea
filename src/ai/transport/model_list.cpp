/*
 * Turns a provider's reply to a model discovery request into a list of models with unique ids.
 * parse_model_list checks the size, parses the JSON, lets list_in find the array, and then builds
 * one DiscoveredModel per entry from the id, protocol, capability and display name helpers. A
 * reply that cannot be read fails as a whole, whereas an entry without a usable id is only left
 * out.
 */
#include "ai/transport/model_list.hpp"

#include "ai/transport/detail/errors.hpp"
#include "ai/transport/provider_protocols.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/text/utf8.hpp"

#include <array>
#include <unordered_set>

namespace kavro::ai {

namespace {

constexpr AiMessage kModelReplyTooLarge{AiErrorCode::model_list_format_unsupported,
                                        "模型响应超过安全上限"};
constexpr AiMessage kModelReplyEmpty{AiErrorCode::invalid_json, "API返回空响应"};
constexpr AiMessage kModelListShapeUnknown{AiErrorCode::model_list_format_unsupported,
                                           "服务返回的模型列表结构无法识别"};

// The two limits act differently: an id that is too long drops the entry, a display name that is
// too long drops just the name.
constexpr std::size_t max_model_id_bytes = 200;
constexpr std::size_t max_display_name_bytes = 300;

// The order is the precedence: the first pointer that leads to an array wins, even if that array
// is empty.
constexpr std::array<std::string_view, 8> list_pointers{
    "/data",          "/models",    "/data/models", "/result",
    "/result/models", "/data/data", "/result/data", "/tags"};
// "name" stands last so that it serves as the id only when no more specific member holds a string.
constexpr std::array<std::string_view, 5> id_members{"id", "model", "model_id", "modelId", "name"};
constexpr std::array<std::string_view, 3> display_name_members{"displayName", "display_name",
                                                               "name"};

// For {"data": {"models": [...]}}, "/data" is an object and "/models" is absent, so "/data/models"
// is taken. A bare array is the last resort. The result points into `reply`.
const json::Value* list_in(const json::Value& reply) {
  for (std::string_view pointer : list_pointers) {
    auto found = resolve_mapping_path(reply, pointer);
    if (found && *found && (*found)->is_array())
      return *found;
  }
  return reply.is_array() ? &reply : nullptr;
}

// Members of another type are passed over: with {"id": 7, "name": "m"} the id lookup yields "m".
template <std::size_t N>
const std::string* first_string(const json::Value& entry,
                                const std::array<std::string_view, N>& members) {
  if (!entry.is_object())
    return nullptr;
  for (std::string_view member : members) {
    auto found = entry.find(member);
    if (found != entry.end() && found->is_string())
      return &found->get_ref<const std::string&>();
  }
  return nullptr;
}

std::optional<std::string> model_id(const json::Value& entry) {
  const std::string* id = first_string(entry, id_members);
  if (!id && entry.is_string())
    id = &entry.get_ref<const std::string&>();
  if (!id)
    return std::nullopt;
  std::string_view trimmed = text::trim(*id);
  // Repeated prefixes go too, so "models/models/abc" becomes "abc"; 7 is the length of "models/".
  // The length limit applies to what remains.
  while (trimmed.starts_with("models/"))
    trimmed.remove_prefix(7);
  if (trimmed.empty() || trimmed.size() > max_model_id_bytes)
    return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> capabilities_of(const json::Value& entry) {
  std::vector<std::string> capabilities;
  if (!entry.is_object())
    return capabilities;
  if (auto listed = entry.find("capabilities"); listed != entry.end() && listed->is_array()) {
    for (const json::Value& name : *listed) {
      if (!name.is_string())
        continue;
      if (auto capability = normalize_capability_name(name.get_ref<const std::string&>()))
        capabilities.push_back(std::move(*capability));
    }
  }
  auto modalities = resolve_mapping_path(entry, "/architecture/output_modalities");
  if (modalities && *modalities && (*modalities)->is_array()) {
    // Adds only these two modalities, and only if not yet present: with "image" already taken and
    // both offered, the result is "image", "text".
    for (std::string_view wanted : {"text", "image"}) {
      const auto& offered_modalities = (*modalities)->get_ref<const json::Value::array_t&>();
      bool offered =
          std::ranges::find(offered_modalities, json::Value(wanted)) != offered_modalities.end();
      if (offered && std::ranges::find(capabilities, wanted) == capabilities.end())
        capabilities.emplace_back(wanted);
    }
  }
  return capabilities;
}

} // namespace

Result<std::vector<DiscoveredModel>> parse_model_list(std::string_view content_type,
                                                      std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > kMaxModelListBytes)
    return ai_fail(kModelReplyTooLarge);
  auto reply = parse_ai_json_body(content_type, body);
  if (!reply) {
    // A web page is told apart first, even when it is empty.
    if (body.empty() && ai_error_class(reply.error().message) != AiErrorCode::html_response)
      return ai_fail(kModelReplyEmpty);
    return fail(reply.error());
  }
  const json::Value* list = list_in(*reply);
  if (!list)
    return ai_fail(kModelListShapeUnknown);
  if (list->size() > kMaxModelListEntries)
    return fail(kModelListTooLarge);

  std::vector<DiscoveredModel> models;
  std::unordered_set<std::string> taken;
  for (const json::Value& entry : *list) {
    auto id = model_id(entry);
    // The first entry with an id wins. Comparing trimmed ids makes "models/abc" and "abc"
    // duplicates.
    if (!id || !taken.insert(*id).second)
      continue;
    DiscoveredModel model;
    model.model = std::move(*id);
    if (entry.is_object()) {
      auto protocol = entry.find("protocol");
      // A protocol without known capabilities is left unset; the model itself is still listed.
      if (protocol != entry.end() && protocol->is_string() &&
          !protocol_capabilities(protocol->get_ref<const std::string&>()).empty())
        model.protocol = protocol->get<std::string>();
    }
    model.capabilities = capabilities_of(entry);
    const std::string* display_name = first_string(entry, display_name_members);
    // An entry with only "name": "abc" yields the same text as id and display name, so the display
    // name stays empty.
    if (display_name && display_name->size() <= max_display_name_bytes &&
        *display_name != model.model)
      model.display_name = *display_name;
    models.push_back(std::move(model));
  }
  return models;
}

std::string write_discovered_model_compact(const DiscoveredModel& model) {
  return json::write_record(model);
}

} // namespace kavro::ai
