#include "assets/import/import_queue.hpp"

#include "assets/import/import_file.hpp"
#include "core/async/task.hpp"
#include "shell/path_components.hpp"

namespace kavro::assets {

void AssetImportQueue::enqueue(std::filesystem::path path, std::string source,
                               std::optional<std::string> source_project_id) {
  // File names are case-sensitive here: the path keeps its exact case in the key.
  std::string key = source + ":" + shell::path_text(path);
  {
    auto keys = keys_.lock();
    if (!keys || (*keys)->size() >= kMaxPendingImports)
      return;
    if (!(*keys)->insert(key).second)
      return;
  }
  async::spawn(*settings_.runtime,
               run_asset_import_job(std::move(path), std::move(source),
                                    std::move(source_project_id), std::move(key)))
      .detach();
}

std::size_t AssetImportQueue::pending() {
  auto keys = keys_.lock();
  return keys ? (*keys)->size() : 0;
}

boost::asio::awaitable<void>
AssetImportQueue::run_asset_import_job(std::filesystem::path path, std::string source,
                                       std::optional<std::string> source_project_id,
                                       std::string key) {
  auto permit = co_await permits_.acquire();
  try {
    // Whatever comes back (a new asset, a duplicate, an error, a broken worker) is dropped.
    (void)co_await async::run_blocking([&] {
      return import_asset_file(settings_, database_, metadata_, path.native(), source,
                               std::move(source_project_id), false);
    });
  } catch (...) {
  }
  // The key goes before the permit does, so that a freed permit never meets a stale key.
  if (auto keys = keys_.lock())
    (*keys)->erase(key);
}

} // namespace kavro::assets
