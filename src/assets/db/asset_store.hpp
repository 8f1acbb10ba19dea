#pragma once

// Reading and storing single `Asset` records: the one read of an asset by id that every part of
// the library and the publish center uses, the reads of the commands and of the local media
// scheme, and the store of the metadata job's results.

#include "assets/db/asset.hpp"
#include "assets/db/asset_database.hpp"
#include "shell/path_policy.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::assets {

inline constexpr std::string_view kInvalidAssetId = "素材 ID 无效";
inline constexpr std::string_view kAssetIndexDamaged = "素材索引损坏";
inline constexpr std::string_view kAssetIdMismatch = "素材索引标识不一致";
inline constexpr std::string_view kAssetInfoNotSaved = "素材信息保存失败";

// On the open connection: the record stored under the id, which must parse as a UUID and is
// bound exactly as given (ids are stored in lower case, so an upper-case id finds no row).
Result<Asset> load_asset(sqlite::Database& db, std::string_view id);

// `load_asset` in one `with_db` call.
Result<Asset> fetch_asset(std::string_view id, AssetDbConnection& db);

// The record and the checked path of its file (`validate_asset_file_path` of `originalPath`),
// which is the only path its users may touch; the first failure's text.
struct AssetWithFile {
  Asset asset;
  std::filesystem::path file;
};
Result<AssetWithFile> fetch_asset_with_file(std::string_view id, AssetDbConnection& db,
                                            const shell::PathPolicySettings& policy);

// The records in the order of the ids, in one `with_db` call; the first failure ends the read.
Result<std::vector<Asset>> load_assets_by_ids(const std::vector<std::string>& ids,
                                              AssetDbConnection& db);

// The stored content digest of an asset, for the device transfer's check before a push.
Result<std::string> load_asset_hash(std::string_view id, AssetDbConnection& db);

// Copies exactly `status`, `duration`, `width`, `height`, `codec` and `thumbnailPath` of
// `results` onto the record stored under its id, so that edits made meanwhile survive.
Status store_asset_metadata(const Asset& results, AssetDbConnection& db);

// What the local media scheme (`kavro-asset/<id>/original|thumbnail`) serves of an asset: the
// record's `originalPath` and `thumbnailPath`, not yet checked against the asset path policy
// (the scheme checks them). Every failure is an error text; the scheme answers each with 404.
struct AssetSchemeFiles {
  std::string original_path;
  std::optional<std::string> thumbnail_path;
};
Result<AssetSchemeFiles> asset_files_for_scheme(std::string_view id, AssetDbConnection& db);

} // namespace kavro::assets
