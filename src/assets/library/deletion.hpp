#pragma once

// Deleting an asset: by default the record alone (with its tags, collection links, project links
// and fingerprint, through the schema's cascades); on a confirmed request the real file too, but
// only while it is still exactly the imported file (its digest equals the recorded one). The
// thumbnail and the transfer records stay.

#include "assets/db/asset_database.hpp"
#include "core/result.hpp"
#include "shell/path_policy.hpp"

#include <string>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kFileDeletionNeedsConfirmation = "删除真实文件需要再次确认";
inline constexpr std::string_view kSourceFileChanged = "原文件已变化，禁止删除";
inline constexpr std::string_view kFileDeletionFailed = "删除文件失败";

// The file is removed before the row. Digesting a large file does not hold the database lock:
// the record and the file are checked again under the lock before anything is removed. The rows
// are those of `database`, the file is checked against `policy`. Blocking.
Status delete_asset(AssetDbConnection& database, const shell::PathPolicySettings& policy,
                    const std::string& id, bool delete_file, bool confirmed);

} // namespace kavro::assets
