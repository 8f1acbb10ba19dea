#pragma once

// The device group cache: the front end's list of device groups of one owner, kept as one JSON
// document per owner id. A call with a list validates and stores it; every call answers what is
// stored. Failures of the database carry the asset library's prefix.

#include "assets/db/sqlite.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::size_t kMaxGroupOwnerBytes = 180;
inline constexpr std::size_t kMaxDeviceGroups = 5000;
inline constexpr std::size_t kMaxGroupIdBytes = 180;
inline constexpr std::size_t kMaxGroupNameChars = 300;
inline constexpr std::size_t kMaxGroupDevices = 10000;
inline constexpr std::size_t kMaxGroupDeviceIdBytes = 180;

inline constexpr std::string_view kGroupOwnerInvalid = "本地分组身份无效";
inline constexpr std::string_view kGroupListInvalid = "本地分组格式无效";
inline constexpr std::string_view kGroupCacheDamaged = "本地分组缓存损坏";
inline constexpr std::string_view kGroupCacheUnavailable = "本地分组缓存不可用";

// The command's check before any database work: 1 to 180 bytes, no C0 or C1 control character.
Status check_group_owner(std::string_view owner_id);

// Stores `groups` for the owner when given (replacing the owner's list whole), then answers the
// stored list, or [] when the owner has none.
Result<json::Value> cache_device_groups(sqlite::Database& db, std::string owner_id,
                                        std::optional<json::Value> groups);

} // namespace kavro::assets
