#pragma once

// The background import of media that the program itself produces (AI studio output, finished
// downloads): the producer hands the file over and goes on at once. A pending set keeps the same
// source and path from being queued twice while its import is pending and caps the number of
// pending imports; at most two imports run at a time. Nothing is reported back.

#include "assets/db/asset_database.hpp"
#include "assets/db/library_settings.hpp"
#include "assets/media/metadata_jobs.hpp"
#include "core/async/semaphore.hpp"
#include "core/poisonable_mutex.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace kavro::assets {

inline constexpr std::size_t kMaxPendingImports = 2000;

// `AssetImportQueue` with `AssetImportPermits` of one library: its imports run on the settings'
// runtime as `import_asset_file` over the library's connection and metadata tasks, which all
// outlive the queue.
class AssetImportQueue {
public:
  AssetImportQueue(const AssetLibrarySettings& settings, AssetDbConnection& database,
                   MetadataJobs& metadata)
      : settings_(settings), database_(database), metadata_(metadata) {}

  // Queues the file unless its key (source, ":", the path as text) is pending or 2000 keys are;
  // a dropped request leaves no trace. Never waits for the import. Any thread.
  void enqueue(std::filesystem::path path, std::string source,
               std::optional<std::string> source_project_id);

  // Keys pending: queued and not yet finished.
  [[nodiscard]] std::size_t pending();
  async::Semaphore& permits() { return permits_; }

private:
  boost::asio::awaitable<void> run_asset_import_job(std::filesystem::path path, std::string source,
                                                    std::optional<std::string> source_project_id,
                                                    std::string key);

  const AssetLibrarySettings& settings_;
  AssetDbConnection& database_;
  MetadataJobs& metadata_;
  Poisonable<std::set<std::string, std::less<>>> keys_;
  async::Semaphore permits_{2};
};

} // namespace kavro::assets
