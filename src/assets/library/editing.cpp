/*
 * Rewrites an asset's record and its rows in the tag index from one edited copy. edit_asset checks
 * the input, loads the record, changes it in memory and opens a savepoint only for the writes, so
 * a refusal or a failed load has nothing to undo.
 */
#include "assets/library/editing.hpp"

#include "assets/db/asset_database.hpp"
#include "assets/db/asset_store.hpp"
#include "core/text/utf8.hpp"

namespace kavro::assets {
namespace {

// ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it closes it.
constexpr std::string_view kRollBackEdit = "ROLLBACK TO asset_edit; RELEASE asset_edit;";

sqlite::DbStatus write_edit(sqlite::Database& db, const Asset& asset, std::string_view id) {
  if (auto updated =
          db.execute("UPDATE assets SET data=? WHERE id=?", write_asset_compact(asset), id);
      !updated)
    return updated;
  if (auto cleared = db.execute("DELETE FROM tags WHERE asset_id=?", id); !cleared)
    return cleared;
  // A tag given twice stays twice in the record; OR IGNORE keeps the second insert from failing on
  // a uniqueness conflict.
  for (const std::string& tag : asset.tags) {
    if (auto inserted = db.execute("INSERT OR IGNORE INTO tags VALUES(?,?)", id, tag); !inserted)
      return inserted;
  }
  return {};
}

} // namespace

std::vector<std::string> filter_asset_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    if (!text::is_blank(tag) && text::scalar_count(tag) <= kMaxTagCharacters)
      kept.push_back(tag);
  }
  return kept;
}

Status edit_asset(sqlite::Database& db, const std::string& name,
                  const std::vector<std::string>& tags, std::string_view id, bool favorite,
                  const Clock& clock) {
  // The 50 are counted before filtering: 51 tags are refused even if some are blank, whereas one
  // overlong tag among fewer is dropped silently.
  if (text::is_blank(name) || text::scalar_count(name) > kMaxAssetNameCharacters ||
      tags.size() > kMaxTagsPerEdit)
    return fail(kNameOrTagsTooLong);
  auto asset = load_asset(db, id);
  if (!asset)
    return std::unexpected(asset.error());
  asset->name = name;
  asset->tags = filter_asset_tags(tags);
  asset->favorite = favorite;
  asset->updated_at = format_rfc3339(clock.now_utc());

  if (auto opened = db.execute("SAVEPOINT asset_edit"); !opened)
    return fail(asset_db_error(opened.error()));
  if (auto written = write_edit(db, *asset, id); !written) {
    (void)db.execute_batch(kRollBackEdit);
    return fail(asset_db_error(written.error()));
  }
  // A release that fails (a commit refused) would leave the one shared connection inside the
  // transaction, for the next operation to join: the edit is rolled back and the savepoint closed.
  if (auto released = release_asset_edit(db); !released) {
    (void)db.execute_batch(kRollBackEdit);
    return fail(asset_db_error(released.error()));
  }
  return {};
}

} // namespace kavro::assets
