/*
 * Checks a device group list, writes it as compact JSON in one row per owner and answers what that
 * row then holds. A store and a plain read share the same read-back path, so a caller sees the
 * parsed database text and not its own argument. cache_device_groups does not check the owner id
 * itself; check_group_owner is the separate step for that.
 */
#include "assets/library/device_groups.hpp"

#include "assets/db/asset_database.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

namespace kavro::assets {
namespace {

bool is_control(char32_t scalar) {
  return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

// Takes a pointer so that a missing member, which find_member reports as null, fails together with
// a wrong type or excess length. Empty text passes.
bool is_text_of_at_most(const json::Value* value, std::size_t max_bytes) {
  return value != nullptr && value->is_string() &&
         value->get_ref<const std::string&>().size() <= max_bytes;
}

bool is_valid_group(const json::Value& group) {
  if (!group.is_object() || !is_text_of_at_most(json::find_member(group, "id"), kMaxGroupIdBytes))
    return false;
  // The name is limited in Unicode scalars and the ids in bytes: 300 three-byte characters are 900
  // bytes and still a valid name.
  const json::Value* name = json::find_member(group, "name");
  if (name == nullptr || !name->is_string() ||
      text::scalar_count(name->get_ref<const std::string&>()) > kMaxGroupNameChars)
    return false;
  const json::Value* devices = json::find_member(group, "device_ids");
  if (devices == nullptr || !devices->is_array() || devices->size() > kMaxGroupDevices)
    return false;
  for (const json::Value& device : *devices) {
    if (!is_text_of_at_most(&device, kMaxGroupDeviceIdBytes))
      return false;
  }
  return true;
}

bool is_valid_group_list(const json::Value& groups) {
  if (!groups.is_array() || groups.size() > kMaxDeviceGroups)
    return false;
  for (const json::Value& group : groups) {
    if (!is_valid_group(group))
      return false;
  }
  return true;
}

} // namespace

Status check_group_owner(std::string_view owner_id) {
  if (owner_id.empty() || owner_id.size() > kMaxGroupOwnerBytes)
    return fail(kGroupOwnerInvalid);
  // The argument reader hands over valid UTF-8 only, so every scalar decodes.
  for (std::size_t at = 0; at < owner_id.size();) {
    // A length of zero must end the loop, since the position would otherwise never advance.
    const auto decoded = text::decode_scalar(owner_id, at);
    if (decoded.length == 0 || is_control(decoded.scalar))
      return fail(kGroupOwnerInvalid);
    at += decoded.length;
  }
  return {};
}

Result<json::Value> cache_device_groups(sqlite::Database& db, std::string owner_id,
                                        std::optional<json::Value> groups) {
  if (groups) {
    if (!is_valid_group_list(*groups))
      return fail(kGroupListInvalid);
    if (auto stored = db.execute("INSERT INTO device_group_cache VALUES(?,?) ON CONFLICT(owner_id) "
                                 "DO UPDATE SET data=excluded.data",
                                 owner_id, json::write_compact_sorted(*groups));
        !stored)
      return fail(asset_db_error(stored.error()));
  }
  auto text =
      db.query_optional_text("SELECT data FROM device_group_cache WHERE owner_id=?", owner_id);
  if (!text)
    return fail(asset_db_error(text.error()));
  // The outer result tells a database failure; the inner optional is empty when the owner has no
  // row.
  if (!*text)
    return json::Value::array();
  auto stored = json::parse(**text);
  if (!stored)
    return fail(kGroupCacheDamaged);
  return std::move(*stored);
}

} // namespace kavro::assets
