#pragma once

// Where the asset database may live: the folder "asset-publish" directly under the runtime root,
// on a local file system, reached without links, proven by comparing canonical paths before the
// database is opened. Every attempt reports what it resolved in "logs/asset-database-path.json".

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <filesystem>
#include <string_view>

namespace kavro::assets {

inline constexpr std::string_view kAssetFolderName = "asset-publish";
inline constexpr std::string_view kDatabaseFileName = "assets.db";
inline constexpr std::string_view kDatabasePathReport = "logs/asset-database-path.json";

inline constexpr std::string_view kRootNotLocal = "素材数据库必须位于本机应用数据目录";
inline constexpr std::string_view kRootOnNetwork = "素材数据库不能使用共享网络盘";
inline constexpr std::string_view kAssetFolderIsLink = "本地素材目录不能使用链接或共享目录";
inline constexpr std::string_view kAssetFolderInaccessible = "本地素材目录不可访问";
inline constexpr std::string_view kRootInaccessible = "本地应用数据目录不可访问";
inline constexpr std::string_view kOutsideNamespace = "素材数据库必须保留在本地应用数据目录";

// The canonical library folder, or the refusal of the first check that fails.
Result<std::filesystem::path> resolve_asset_database_path(const shell::RuntimeRootSlot& root_slot);

// True when the asset folder is exactly "asset-publish" of the runtime root, component by
// component (both canonical).
bool asset_root_in_namespace(const std::filesystem::path& asset_folder,
                             const std::filesystem::path& runtime_root);

// True when `path` lies on a network file system by the mount table text (the format of
// /proc/self/mountinfo): the longest mount point that contains the path decides.
bool is_on_network_mount(const std::filesystem::path& path, std::string_view mountinfo);

// Writes a report of the database as compact JSON to `relative` under the runtime root, creating
// its folder; a failure is ignored (reports never decide an opening).
void write_database_report(const std::filesystem::path& runtime_root, std::string_view relative,
                           const json::Value& report);

} // namespace kavro::assets
