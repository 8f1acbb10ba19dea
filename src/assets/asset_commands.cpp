/*
 * Connects front-end command names to asset library operations. register_asset_commands binds each
 * name to a small lambda; apart from the file picker, these lambdas move their decoded arguments
 * into one of the coroutines above it. The coroutine makes the checks that need no database, then
 * awaits the operation on the blocking pool, so that file and SQLite work does not hold up the
 * caller's executor. Arguments are coroutine parameters by value: they live in the coroutine frame
 * until the awaited work is done, which is what lets the pool lambdas capture them by reference.
 */
#include "assets/asset_commands.hpp"

#include "assets/db/asset_store.hpp"
#include "assets/detail/asset_query.hpp"
#include "assets/import/import_scan.hpp"
#include "assets/library/collections.hpp"
#include "assets/library/deletion.hpp"
#include "assets/library/device_groups.hpp"
#include "assets/library/editing.hpp"
#include "assets/library/file_action.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "shell/commands/blocking_work.hpp"

#include <type_traits>

namespace kavro::assets {
namespace {

namespace asio = boost::asio;
using shell::arg;
using shell::on_blocking_pool;
using Strings = std::vector<std::string>;

asio::awaitable<Result<std::vector<Asset>>> asset_get(AssetLibrary& library, Strings ids) {
  // Tested before any pool work is queued: 1000 ids are accepted, 1001 refused.
  if (ids.size() > kMaxIdsPerGet)
    co_return fail(kTooManyIds);
  co_return co_await shell::on_blocking_pool(
      kGetFailed, [&] { return load_assets_by_ids(ids, library.database()); });
}

asio::awaitable<Result<json::Value>> asset_import(AssetLibrary& library, Strings paths,
                                                  bool force) {
  // 10000 paths pass and 10001 are refused as a whole before the scan starts, so the limit never
  // leaves an import half done.
  if (paths.size() > kMaxPathsPerImport)
    co_return fail(kTooManyPaths);
  co_return co_await shell::on_blocking_pool(kImportFailed, [&]() -> Result<json::Value> {
    return scan_manual_import(library.settings(), library.database(), library.metadata(), paths,
                              force);
  });
}

asio::awaitable<Result<std::string>> asset_file(AssetLibrary& library, shell::AppHandle& app,
                                                std::string id, std::string action) {
  // The action runs on a pool thread. With the Qt desktop, a desktop call made there is handed to
  // the GUI thread while the pool thread waits, and the event loop stays free.
  co_return co_await shell::on_blocking_pool(kFileActionFailed, [&] {
    return run_asset_file_action(library.database(), *library.settings().path_policy, app.desktop(),
                                 id, action);
  });
}

asio::awaitable<Result<json::Value>> asset_collections(AssetLibrary& library,
                                                       std::optional<std::string> name,
                                                       Strings asset_ids,
                                                       std::optional<std::string> collection_id) {
  co_return co_await shell::on_blocking_pool(kCollectionsFailed, [&] {
    return library.database().with_db([&](sqlite::Database& db) {
      // name and collection_id have the same type, so swapping them would still compile; asset_ids
      // comes first here, unlike in the command's own argument order.
      return manage_collections(db, asset_ids, name, collection_id);
    });
  });
}

// Of the four flag combinations, only delete_file true with confirmed false skips the cancel; with
// delete_file false the task is stopped whatever confirmed says.
asio::awaitable<Result<void>> asset_delete(AssetLibrary& library, std::string id, bool delete_file,
                                           bool confirmed) {
  // The call that only asks for the confirmation changes nothing, so a pending metadata task
  // goes on; every other call stops it before the deletion.
  if (!delete_file || confirmed)
    library.metadata().cancel(id);
  co_return co_await shell::on_blocking_pool(kDeleteFailed, [&] {
    return delete_asset(library.database(), *library.settings().path_policy, id, delete_file,
                        confirmed);
  });
}

asio::awaitable<Result<void>> asset_update(AssetLibrary& library, std::string id, std::string name,
                                           Strings tags, bool favorite) {
  co_return co_await shell::on_blocking_pool(kUpdateFailed, [&] {
    return library.database().with_db([&](sqlite::Database& db) {
      // name comes before id here, the reverse of this coroutine's own parameters, and both are
      // strings, so the compiler would not catch a swap.
      return edit_asset(db, name, tags, id, favorite, *library.settings().clock);
    });
  });
}

asio::awaitable<Result<json::Value>> asset_query(AssetLibrary& library, AssetQuery query) {
  co_return co_await shell::on_blocking_pool(kQueryFailed, [&] {
    return library.database().with_db(
        [&](sqlite::Database& db) { return query_assets(db, query); });
  });
}

asio::awaitable<Result<json::Value>> asset_group_cache(AssetLibrary& library, std::string owner_id,
                                                       std::optional<json::Value> groups) {
  // The owner is checked before the pool and the database are involved, and its own error goes
  // back instead of kGroupCacheUnavailable.
  if (auto owner = check_group_owner(owner_id); !owner)
    co_return std::unexpected(owner.error());
  co_return co_await shell::on_blocking_pool(kGroupCacheUnavailable, [&] {
    return library.database().with_db([&](sqlite::Database& db) {
      // The moves empty the coroutine's parameters, so this lambda must run just once and nothing
      // may read them afterwards.
      return cache_device_groups(db, std::move(owner_id), std::move(groups));
    });
  });
}

} // namespace

Status register_asset_commands(shell::CommandRegistry& registry, AssetLibrary& library) {
  // The lambdas stay in the registry after this call returns, so each copies a pointer to the
  // library.
  AssetLibrary* const lib = &library;
  // The arg entries match the lambda's parameters by position, and their strings are the keys the
  // front end sends: in asset_collections, "assetIds" feeds ids. Renaming a key breaks callers,
  // while renaming a parameter does not.
  registry.add(
      "asset_get", [lib](Strings ids) { return asset_get(*lib, std::move(ids)); },
      arg<Strings>("ids"));
  registry.add(
      "asset_import",
      [lib](Strings paths, bool force) { return asset_import(*lib, std::move(paths), force); },
      arg<Strings>("paths"), arg<bool>("force"));
  // Needs the desktop but not the library, and has no arguments to read.
  registry.add("asset_pick_files",
               [](shell::AppHandle& app) { return pick_asset_files(app.desktop()); });
  // The application handle has no arg entry: the two entries serve id and action, and the registry
  // supplies the handle.
  registry.add(
      "asset_file",
      [lib](shell::AppHandle& app, std::string id, std::string action) {
        return asset_file(*lib, app, std::move(id), std::move(action));
      },
      arg<std::string>("id"), arg<std::string>("action"));
  registry.add(
      "asset_collections",
      [lib](std::optional<std::string> name, Strings ids, std::optional<std::string> target) {
        return asset_collections(*lib, std::move(name), std::move(ids), std::move(target));
      },
      arg<std::optional<std::string>>("name"), arg<Strings>("assetIds"),
      arg<std::optional<std::string>>("collectionId"));
  registry.add(
      "asset_delete",
      [lib](std::string id, bool delete_file, bool confirmed) {
        return asset_delete(*lib, std::move(id), delete_file, confirmed);
      },
      arg<std::string>("id"), arg<bool>("deleteFile"), arg<bool>("confirmed"));
  registry.add(
      "asset_update",
      [lib](std::string id, std::string name, Strings tags, bool favorite) {
        return asset_update(*lib, std::move(id), std::move(name), std::move(tags), favorite);
      },
      arg<std::string>("id"), arg<std::string>("name"), arg<Strings>("tags"),
      arg<bool>("favorite"));
  registry.add(
      "asset_query",
      [lib](std::string query, std::string kind, std::string source, std::string tag,
            std::string sort, std::uint32_t offset, std::uint32_t limit,
            std::optional<std::string> collection, std::optional<json::Value> advanced) {
        // AssetQuery is filled by position and starts with five strings, so reordering its members
        // could still compile and mix up the filters.
        return asset_query(*lib, AssetQuery{std::move(query), std::move(kind), std::move(source),
                                            std::move(tag), std::move(sort), offset, limit,
                                            std::move(collection), std::move(advanced)});
      },
      arg<std::string>("query"), arg<std::string>("kind"), arg<std::string>("source"),
      arg<std::string>("tag"), arg<std::string>("sort"), arg<std::uint32_t>("offset"),
      arg<std::uint32_t>("limit"), arg<std::optional<std::string>>("collection"),
      arg<std::optional<json::Value>>("advanced"));
  registry.add(
      "asset_group_cache",
      [lib](std::string owner_id, std::optional<json::Value> groups) {
        return asset_group_cache(*lib, std::move(owner_id), std::move(groups));
      },
      arg<std::string>("ownerId"), arg<std::optional<json::Value>>("groups"));
  // The add calls are not checked one by one; the registry's status answers for them together.
  return registry.status();
}

} // namespace kavro::assets
