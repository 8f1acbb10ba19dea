#pragma once

// The asset database: one SQLite connection for the whole process, opened on first use and kept
// for the life of the process, behind one lock. Every database operation of the asset library and
// of the publish center is handed to `with_db`, which takes the lock, opens the database when it
// is not open yet (location proof, link refusal, integrity and version checks, backup copy,
// schema, report, start-up recovery) and runs the operation on the connection. The lock is held
// for the whole operation and is not re-entrant: an operation never calls `with_db` itself.

#include "assets/db/schema.hpp"
#include "assets/db/sqlite.hpp"
#include "core/poisonable_mutex.hpp"
#include "core/result.hpp"
#include "shell/runtime_root.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavro::assets {

inline constexpr std::string_view kAssetDbBusy = "素材库忙";
inline constexpr std::string_view kDatabaseFileIsLink = "素材索引不能使用链接文件";
inline constexpr std::string_view kIntegrityCheckFailed =
    "素材库完整性检查失败。原文件已保留，请从 assets.db.backup 恢复索引；其他功能不受影响";
inline constexpr std::string_view kDatabaseNewer = "素材库版本较新，原数据与备份未修改";
inline constexpr std::string_view kDatabaseInitReport = "logs/asset-database-init.json";
inline constexpr std::string_view kBackupFileName = "assets.db.backup";

// What an opening needs from outside the database.
struct AssetDbOptions {
  const shell::RuntimeRootSlot* root_slot = nullptr;
  // Hands an asset still "CHECKING" at the opening to the metadata job again.
  std::function<void(const std::string& asset_id)> schedule_metadata;
  // Receives a line when an operation left a transaction open and it was rolled back.
  std::function<void(std::string_view line)> log;
};

// The whole open sequence; the connection, or the first failure's text.
Result<sqlite::Database> open_asset_database(const AssetDbOptions& options);

// The slot of the one connection (`AssetDbConnection`). The program has one (the asset
// library's); tests make their own over folders of their own.
class AssetDbConnection {
public:
  explicit AssetDbConnection(AssetDbOptions options) : options_(std::move(options)) {}
  AssetDbConnection(const AssetDbConnection&) = delete;
  AssetDbConnection& operator=(const AssetDbConnection&) = delete;

  // Runs `operation(sqlite::Database&)`, which returns a Result, under the lock, opening the
  // database first when no connection is stored. A failed opening answers its text and leaves the
  // slot empty, so the next call starts a whole new attempt. A fault escaping the operation marks
  // the slot broken: every later call answers "素材库忙" at once.
  template <class Operation>
  std::invoke_result_t<Operation&, sqlite::Database&> with_db(Operation&& operation) {
    auto guard = slot_.lock();
    if (!guard)
      return fail(kAssetDbBusy);
    std::optional<sqlite::Database>& slot = **guard;
    if (!slot) {
      auto opened = open_asset_database(options_);
      if (!opened)
        return fail(std::move(opened.error()));
      slot.emplace(std::move(*opened));
    }
    auto result = operation(*slot);
    end_open_transaction(*slot);
    return result;
  }

private:
  // No operation may leave a transaction behind for the next one to join silently.
  void end_open_transaction(sqlite::Database& db) const;

  AssetDbOptions options_;
  Poisonable<std::optional<sqlite::Database>> slot_;
};

} // namespace kavro::assets
