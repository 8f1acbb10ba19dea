#pragma once

// What the opening of the asset database puts right of the work a previous run left unfinished.

#include "assets/db/asset_database.hpp"
#include "assets/db/sqlite.hpp"
#include "core/result.hpp"

#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kTaskRecordDamaged = "任务记录损坏";

// Assets left "CHECKING" go back to the metadata job; transfer and publish tasks left "WAITING"
// or "TRANSFERRING" become "INTERRUPTED" in their column and in their document.
Status recover_interrupted_work(sqlite::Database& db, const AssetDbOptions& options);

} // namespace kavro::assets
