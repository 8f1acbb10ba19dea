#pragma once

// The manual import: the files and folders the operator chose are expanded into the media files
// below them (depth first through an explicit stack, links never followed), refused paths become
// entries of the answer, one scan is bounded in what it lists and collects, and every collected
// file is imported under "MANUAL_IMPORT".

#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "core/json/value.hpp"
#include "shell/path_policy.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets {

inline constexpr std::string_view kChooseUnprotectedLocalMedia = "请选择受保护目录以外的本机素材";
inline constexpr std::string_view kPathInaccessible = "文件不存在或不可访问";
inline constexpr std::string_view kLinkNotImported = "链接文件不导入";
inline constexpr std::string_view kFolderUnreadable = "文件夹不可读，已跳过";
inline constexpr std::string_view kScanLimitReached = "导入扫描已达上限，请分批导入剩余文件";

struct ScanLimits {
  // Items that folder listings may yield in one scan.
  std::size_t listed_items = 100000;
  // Files collected before a further folder item ends the scan.
  std::size_t files = 10000;
};

// What the scan gathered before importing: the entries it produced (refusals, unreadable folders,
// the limit entry), then the files to import in the order collected.
struct ImportCollection {
  json::Value entries = json::Value::array();
  std::vector<std::string> files;
};

ImportCollection collect_manual_import(const std::vector<std::string>& paths,
                                       const shell::PathPolicySettings& policy,
                                       const ScanLimits& limits = {});

// The answer array: the scan's entries first, then one entry per collected file, {"asset",
// "duplicate"} or {"error", "path"}, each file imported as `import_asset_file` does. It has no
// failure of its own. Blocking.
json::Value scan_manual_import(const AssetLibrarySettings& settings, AssetDbConnection& database,
                               MetadataJobs& metadata, const std::vector<std::string>& paths,
                               bool force, const ScanLimits& limits = {});

} // namespace kavro::assets
