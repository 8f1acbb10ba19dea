#include "assets/library/deletion.hpp"

#include "assets/db/asset_store.hpp"
#include "assets/import/import_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kavro::assets {
namespace {

namespace stdfs = std::filesystem;

// What identifies the file and its content as far as the file system tells without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const stdfs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// The file as it was digested: its checked path and identity, which must not have changed.
struct VerifiedFile {
  stdfs::path path;
  FileIdentity identity;
};

// Outside the lock: the path policy, then the digest compared with the record's, with the file
// unchanged from before the reading to after it.
Result<VerifiedFile> verify_file(const Asset& asset, const shell::PathPolicySettings& policy) {
  auto checked = shell::validate_asset_file_path(asset.original_path, policy);
  if (!checked)
    return std::unexpected(checked.error());
  const auto before = identity_of(*checked);
  auto digest = hash_asset_file(*checked);
  if (!digest)
    return std::unexpected(digest.error());
  const auto after = identity_of(*checked);
  if (*digest != asset.hash || !before || !after || !(*before == *after))
    return fail(kSourceFileChanged);
  return VerifiedFile{std::move(*checked), *after};
}

// Under the lock: the same record, the same checked path, the same file, then the removal.
Status remove_verified_file(sqlite::Database& db, const Asset& digested, const VerifiedFile& file,
                            const shell::PathPolicySettings& policy) {
  auto current = load_asset(db, digested.id);
  if (!current)
    return std::unexpected(current.error());
  if (current->original_path != digested.original_path || current->hash != digested.hash)
    return fail(kSourceFileChanged);
  auto checked = shell::validate_asset_file_path(current->original_path, policy);
  if (!checked)
    return std::unexpected(checked.error());
  const auto identity = identity_of(*checked);
  if (*checked != file.path || !identity || !(*identity == file.identity))
    return fail(kSourceFileChanged);
  if (::unlink(checked->c_str()) != 0)
    return fail(kFileDeletionFailed);
  return {};
}

Status delete_row(sqlite::Database& db, const std::string& id) {
  if (auto deleted = db.execute("DELETE FROM assets WHERE id=?", id); !deleted)
    return fail(asset_db_error(deleted.error()));
  return {};
}

} // namespace

Status delete_asset(AssetDbConnection& database, const shell::PathPolicySettings& policy,
                    const std::string& id, bool delete_file, bool confirmed) {
  if (!delete_file) {
    return database.with_db([&](sqlite::Database& db) -> Status {
      if (auto asset = load_asset(db, id); !asset)
        return std::unexpected(asset.error());
      return delete_row(db, id);
    });
  }
  auto asset = database.with_db([&](sqlite::Database& db) -> Result<Asset> {
    auto loaded = load_asset(db, id);
    if (loaded && !confirmed)
      return fail(kFileDeletionNeedsConfirmation);
    return loaded;
  });
  if (!asset)
    return std::unexpected(asset.error());
  auto file = verify_file(*asset, policy);
  if (!file)
    return std::unexpected(file.error());
  return database.with_db([&](sqlite::Database& db) -> Status {
    if (auto removed = remove_verified_file(db, *asset, *file, policy); !removed)
      return removed;
    return delete_row(db, id);
  });
}

} // namespace kavro::assets
