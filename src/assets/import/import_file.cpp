/*
 * Takes one file into the asset library: the path is checked, the content is hashed in two ways,
 * and rows are written for the asset unless the same content is already stored. import_asset_file
 * fills an ImportedFile step by step, and store_imported_asset then works from that struct alone,
 * without touching the file. The answer carries the asset and a flag for a duplicate. Metadata
 * work is scheduled last, and only for an asset that was newly stored.
 */
#include "assets/import/import_file.hpp"

#include "assets/db/asset_store.hpp"
#include "core/crypto.hpp"
#include "core/fs/file_reading.hpp"
#include "core/fs/open_file.hpp"
#include "core/uuid.hpp"
#include "shell/path_components.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

// What the database half of an import stores.
struct ImportedFile {
  std::string path;
  std::string name;
  std::string kind;
  std::string source;
  std::optional<std::string> source_project_id;
  bool force = false;
  std::uint64_t size = 0;
  std::string hash;
  // Comes from quick_fingerprint and goes into its own table, asset_fingerprints, not into the
  // assets row.
  std::string quick;
};

// Finds a stored asset with the same content: the same digest and size, and the same quick
// fingerprint unless the stored asset has none.
sqlite::DbResult<std::optional<std::string>> find_duplicate(sqlite::Database& db,
                                                            const ImportedFile& file) {
  return db.query_optional_text(
      "SELECT id FROM assets WHERE hash=? AND size=? AND (id IN (SELECT asset_id FROM "
      "asset_fingerprints WHERE quick=?) OR id NOT IN (SELECT asset_id FROM asset_fingerprints)) "
      "LIMIT 1",
      file.hash, file.size, file.quick);
}

// import_asset_file reads both members back to decide whether to schedule metadata work, so their
// names must stay in step with it.
json::Value import_answer(const Asset& asset, bool duplicate) {
  json::Value answer = json::Value::object();
  answer["asset"] = asset_to_json_value(asset);
  answer["duplicate"] = duplicate;
  return answer;
}

Asset new_asset(const ImportedFile& file, const Clock& clock) {
  Asset asset;
  asset.id = Uuid::new_v4().to_string();
  asset.name = file.name;
  asset.original_path = file.path;
  asset.size = file.size;
  asset.kind = file.kind;
  asset.source = file.source;
  asset.source_project_id = file.source_project_id;
  asset.created_at = format_rfc3339(clock.now_utc());
  // Copied rather than read from the clock again, so a new asset has two equal times.
  asset.updated_at = asset.created_at;
  asset.hash = file.hash;
  asset.favorite = false;
  // Subtitles and text start out ready; every other kind starts as checking.
  asset.status = std::string(
      file.kind == kKindSubtitle || file.kind == kKindText ? kStatusReady : kStatusChecking);
  return asset;
}

// The database half (`store_imported_asset`). The three inserts commit one by one: a failure of
// the second or third leaves the earlier rows, and the start-up recovery later reschedules the
// asset that stayed "CHECKING".
Result<json::Value> store_imported_asset(sqlite::Database& db, const ImportedFile& file,
                                         const Clock& clock) {
  // With force the look-up is skipped, so the same content can be stored again under a new id.
  if (!file.force) {
    auto duplicate = find_duplicate(db, file);
    if (!duplicate)
      return fail(asset_db_error(duplicate.error()));
    // Two levels: the outer result tells whether the query ran, the inner optional whether it
    // found a row.
    if (*duplicate) {
      auto existing = load_asset(db, **duplicate);
      if (!existing)
        return std::unexpected(existing.error());
      return import_answer(*existing, true);
    }
  }
  const Asset asset = new_asset(file, clock);
  // The values carry no column names, so their order must match the columns of the table. The last
  // one is the whole asset as text, which repeats the fields stored beside it.
  if (auto inserted = db.execute("INSERT INTO assets VALUES(?,?,?,?,?,?,?,?)", asset.id,
                                 asset.original_path, asset.hash, asset.kind, asset.source,
                                 asset.created_at, asset.size, write_asset_compact(asset));
      !inserted)
    return fail(asset_db_error(inserted.error()));
  if (auto fingerprint =
          db.execute("INSERT INTO asset_fingerprints VALUES(?,?)", asset.id, file.quick);
      !fingerprint)
    return fail(asset_db_error(fingerprint.error()));
  // OR IGNORE lets a relation that is already there count as success.
  if (file.source_project_id) {
    if (auto relation = db.execute("INSERT OR IGNORE INTO asset_relations VALUES(?,?)", asset.id,
                                   *file.source_project_id);
        !relation)
      return fail(asset_db_error(relation.error()));
  }
  return import_answer(asset, false);
}

} // namespace

Result<std::string> hash_asset_file(const stdfs::path& path) {
  const fs::UniqueFd file = fs::open_file(path, O_RDONLY);
  if (file.get() < 0)
    return fail(kAssetUnreadable);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto::Sha256 digest;
  // Each piece goes straight into the digest, so the whole file is never gathered in memory here.
  auto read = fs::read_in_pieces(file.get(), kHashPieceBytes, [&digest](std::string_view piece) {
    digest.update(piece);
    return true;
  });
  if (!read)
    return fail(kAssetReadFailed);
  return digest.finish_hex();
}

// Hashes the length, the first piece and the last piece, so the cost stays bounded for a large
// file. A change in the middle that keeps the length goes unnoticed, which is why find_duplicate
// compares the full digest as well.
Result<std::string> quick_fingerprint(int fd, std::uint64_t length) {
  crypto::Sha256 digest;
  std::array<std::uint8_t, 8> length_bytes{};
  // Lowest byte first, whatever the machine's own order: a length of 258 gives 2, 1 and six zeros.
  // Changing this would make new fingerprints differ from the stored ones.
  for (std::size_t i = 0; i < length_bytes.size(); ++i)
    length_bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  digest.update(length_bytes);

  std::string buffer(kHashPieceBytes, '\0');
  // One read call at `offset`, as many bytes as it gives.
  auto hash_window = [&](std::uint64_t offset) {
    const auto got = fs::read_some_at(fd, buffer, offset);
    if (!got)
      return false;
    // Only the bytes just read are hashed; after a short read the rest of the buffer may still
    // hold the first window.
    digest.update(std::string_view(buffer.data(), *got));
    return true;
  };
  if (!hash_window(0))
    return fail(kAssetUnreadable);
  // The strict comparison keeps the subtraction from wrapping and skips a second read when the
  // first window spans the whole length. One byte more than a piece gives offset 1, so the windows
  // may overlap.
  if (length > kHashPieceBytes && !hash_window(length - kHashPieceBytes))
    return fail(kAssetUnreadable);
  return digest.finish_hex();
}

Result<json::Value> import_asset_file(const AssetLibrarySettings& settings,
                                      AssetDbConnection& database, MetadataJobs& metadata,
                                      std::string_view path, std::string_view source,
                                      std::optional<std::string> source_project_id, bool force) {
  auto validated = shell::validate_asset_file_path(path, *settings.path_policy);
  if (!validated)
    return std::unexpected(validated.error());
  ImportedFile file;
  file.path = shell::path_text(*validated);
  const auto kind = asset_kind_for_path(file.path);
  if (!kind)
    return fail(kUnsupportedFileType);
  file.kind = std::string(*kind);
  file.name = shell::path_text(validated->filename());
  file.source = std::string(source);
  file.source_project_id = std::move(source_project_id);
  file.force = force;

  struct stat status {};
  if (::stat(validated->c_str(), &status) != 0)
    return fail(kAssetUnreadable);
  file.size = static_cast<std::uint64_t>(status.st_size);
  // An empty file is turned away before any hashing.
  if (file.size == 0)
    return fail(kFileEmpty);
  {
    const fs::UniqueFd opened_file = fs::open_file(*validated, O_RDONLY);
    if (opened_file.get() < 0)
      return fail(kAssetUnreadable);
    struct stat opened {};
    if (::fstat(opened_file.get(), &opened) != 0)
      return fail(kAssetAttributesUnreadable);
    // The length is taken from the same descriptor that the windows are read from.
    auto quick = quick_fingerprint(opened_file.get(), static_cast<std::uint64_t>(opened.st_size));
    if (!quick)
      return std::unexpected(quick.error());
    file.quick = std::move(*quick);
  }
  auto hash = hash_asset_file(*validated);
  if (!hash)
    return std::unexpected(hash.error());
  file.hash = std::move(*hash);

  // Both hashes are finished by now, so the slow file reading happens outside the database
  // callback.
  auto answer = database.with_db(
      [&](sqlite::Database& db) { return store_imported_asset(db, file, *settings.clock); });
  if (!answer)
    return answer;
  const json::Value& asset = answer->at("asset");
  if (!answer->at("duplicate").get<bool>() && asset.contains("id") && asset.at("id").is_string())
    metadata.schedule(asset.at("id").get<std::string>());
  return answer;
}

} // namespace kavro::assets
