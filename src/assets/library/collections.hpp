#pragma once

// Collections: named groups of assets. One operation creates a collection, links assets to the
// new or an existing collection, and always answers the list of all collections.

#include "assets/db/sqlite.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets {

inline constexpr std::string_view kInvalidCollectionName = "集合名称无效";
inline constexpr std::size_t kMaxCollectionNameBytes = 200;

// With a name: a new collection of that name (kept exactly as given) becomes the target and a
// given collection id is ignored; without one, the given collection id, unchecked. The assets are
// linked to the target in order (a link that exists already changes nothing); the first failure
// ends the call and what was written before it stays. Answers [{"id", "name"}] ordered by name.
Result<json::Value> manage_collections(sqlite::Database& db,
                                       const std::vector<std::string>& asset_ids,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& collection_id);

} // namespace kavro::assets
