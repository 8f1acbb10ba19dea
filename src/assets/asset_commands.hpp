#pragma once

// The asset library's front-end commands: each reads its arguments into values, applies the few
// limits it owns, runs one library operation on the blocking pool and answers its JSON result or
// error text (or its own fixed text when the blocking work broke off).

#include "assets/asset_library.hpp"
#include "core/result.hpp"
#include "shell/commands/command_registry.hpp"

namespace kavro::assets {

inline constexpr std::size_t kMaxIdsPerGet = 1000;
inline constexpr std::size_t kMaxPathsPerImport = 10000;

inline constexpr std::string_view kTooManyIds = "一次最多选择1000项素材";
inline constexpr std::string_view kTooManyPaths = "一次最多导入10000个文件";
inline constexpr std::string_view kGetFailed = "素材读取异常";
inline constexpr std::string_view kImportFailed = "导入任务异常";
inline constexpr std::string_view kFileActionFailed = "预览操作异常";
inline constexpr std::string_view kCollectionsFailed = "集合操作异常";
inline constexpr std::string_view kDeleteFailed = "删除异常";
inline constexpr std::string_view kUpdateFailed = "更新异常";
inline constexpr std::string_view kQueryFailed = "查询异常";

// Registers asset_get, asset_import, asset_pick_files, asset_file, asset_collections,
// asset_delete, asset_update, asset_query and asset_group_cache over `library`, which outlives the
// registry's use.
[[nodiscard]] Status register_asset_commands(shell::CommandRegistry& registry,
                                             AssetLibrary& library);

} // namespace kavro::assets
