#pragma once

// Editing an asset: its name, tags and favourite mark. The record and the tag index change
// together inside one savepoint: either both change or neither does.

#include "assets/db/sqlite.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets {

inline constexpr std::string_view kNameOrTagsTooLong = "名称或标签过长";
inline constexpr std::size_t kMaxAssetNameCharacters = 180;
inline constexpr std::size_t kMaxTagsPerEdit = 50;
inline constexpr std::size_t kMaxTagCharacters = 40;

// The tags that are not blank and have at most 40 characters, unchanged and in order.
std::vector<std::string> filter_asset_tags(const std::vector<std::string>& tags);

// Sets the name (exactly as given), the kept tags, the favourite mark and `updatedAt`. The input
// is checked before anything is read: a blank name, one over 180 characters or more than 50 tags
// is refused.
Status edit_asset(sqlite::Database& db, const std::string& name,
                  const std::vector<std::string>& tags, std::string_view id, bool favorite,
                  const Clock& clock = system_clock());

} // namespace kavro::assets
