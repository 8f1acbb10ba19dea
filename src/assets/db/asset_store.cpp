/*
 * Reads single asset records and writes metadata results back, with every access going through one
 * checked read. That read validates the id, fetches the row's JSON, parses it and compares the id
 * inside it with the one asked for. The remaining functions reach it through `with_db`, whose lock
 * is not re-entrant, so code inside such a callback must use the connection-level read and not the
 * wrapper that takes the lock. The first failure is passed up as its text.
 */
#include "assets/db/asset_store.hpp"

#include "core/uuid.hpp"

namespace kavro::assets {

Result<Asset> load_asset(sqlite::Database& db, std::string_view id) {
  if (!Uuid::parse(id))
    return fail(kInvalidAssetId);
  auto row = db.query_row("SELECT data FROM assets WHERE id=?", id);
  if (!row)
    return fail(asset_db_error(row.error()));
  auto data = row->text(0);
  if (!data)
    return fail(asset_db_error(data.error()));
  auto asset = parse_asset_json(*data);
  if (!asset)
    return fail(kAssetIndexDamaged);
  // The id inside the JSON must equal the requested one byte for byte, so a row holding another
  // asset's record is never handed out.
  if (asset->id != id)
    return fail(kAssetIdMismatch);
  return asset;
}

Result<Asset> fetch_asset(std::string_view id, AssetDbConnection& db) {
  return db.with_db([&](sqlite::Database& connection) { return load_asset(connection, id); });
}

Result<AssetWithFile> fetch_asset_with_file(std::string_view id, AssetDbConnection& db,
                                            const shell::PathPolicySettings& policy) {
  auto asset = fetch_asset(id, db);
  if (!asset)
    return std::unexpected(asset.error());
  // Runs after `with_db` has returned, so the database lock is not held during the path check.
  auto file = shell::validate_asset_file_path(asset->original_path, policy);
  if (!file)
    return std::unexpected(file.error());
  return AssetWithFile{std::move(*asset), std::move(*file)};
}

Result<std::vector<Asset>> load_assets_by_ids(const std::vector<std::string>& ids,
                                              AssetDbConnection& db) {
  // One lock spans the whole list, so no other `with_db` operation can change a record between two
  // reads. A repeated id is read again and appears twice in the result.
  return db.with_db([&](sqlite::Database& connection) -> Result<std::vector<Asset>> {
    std::vector<Asset> assets;
    assets.reserve(ids.size());
    for (const std::string& id : ids) {
      auto asset = load_asset(connection, id);
      if (!asset)
        return std::unexpected(asset.error());
      assets.push_back(std::move(*asset));
    }
    return assets;
  });
}

Result<std::string> load_asset_hash(std::string_view id, AssetDbConnection& db) {
  auto asset = fetch_asset(id, db);
  if (!asset)
    return std::unexpected(asset.error());
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(asset->hash);
}

Status store_asset_metadata(const Asset& results, AssetDbConnection& db) {
  // The read and the update share one lock; with two separate calls, an edit made between them
  // would be overwritten by the older copy.
  return db.with_db([&](sqlite::Database& connection) -> Status {
    auto stored = load_asset(connection, results.id);
    if (!stored)
      return std::unexpected(stored.error());
    // Absent results are copied too: a stored duration of 12.5 becomes absent when `results` has
    // none.
    stored->status = results.status;
    stored->duration = results.duration;
    stored->width = results.width;
    stored->height = results.height;
    stored->codec = results.codec;
    stored->thumbnail_path = results.thumbnail_path;
    // The record's writer cannot fail on a record, so only the update can.
    if (!connection.execute("UPDATE assets SET data=? WHERE id=?", write_asset_compact(*stored),
                            results.id))
      return fail(kAssetInfoNotSaved);
    return {};
  });
}

Result<AssetSchemeFiles> asset_files_for_scheme(std::string_view id, AssetDbConnection& db) {
  auto asset = fetch_asset(id, db);
  if (!asset)
    return std::unexpected(asset.error());
  return AssetSchemeFiles{std::move(asset->original_path), std::move(asset->thumbnail_path)};
}

} // namespace kavro::assets
