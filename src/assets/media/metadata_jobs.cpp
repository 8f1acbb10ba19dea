#include "assets/media/metadata_jobs.hpp"

#include "assets/db/asset_store.hpp"
#include "assets/db/database_location.hpp"
#include "assets/media/media_probe.hpp"
#include "core/async/select.hpp"
#include "core/async/task.hpp"
#include "core/uuid.hpp"

#include <filesystem>
#include <system_error>

namespace kavro::assets {
namespace {

// What a failed or stopped task leaves: no half-written thumbnail, and the status alone changed
// on the record as it is stored now (values the failed work found are not kept).
void settle_failed_job(const AssetLibrarySettings& settings, AssetDbConnection& database,
                       const std::string& id, const async::StopToken& stop) {
  if (auto root = shell::ensure_runtime_dir(kAssetFolderName, *settings.root_slot)) {
    std::error_code ignored;
    std::filesystem::remove(*root / kThumbnailFolder / (id + ".part.png"), ignored);
  }
  auto asset = fetch_asset(id, database);
  if (!asset)
    return;
  asset->status = std::string(stop.stop_requested() ? kStatusMetadataCancelled : kStatusUnreadable);
  (void)store_asset_metadata(*asset, database);
}

} // namespace

void MetadataJobs::schedule(std::string_view id) {
  if (!Uuid::parse(id))
    return;
  auto job = jobs_.add(std::string(id));
  if (!job)
    return;
  async::spawn(*settings_.runtime, run_job(std::move(*job))).detach();
}

void MetadataJobs::cancel(std::string_view id) {
  (void)jobs_.cancel(id);
}

std::size_t MetadataJobs::pending() {
  return jobs_.size();
}

boost::asio::awaitable<void> MetadataJobs::run_job(async::JobGuard job) {
  // The entry goes with this guard when the task ends, however it ends.
  const async::JobGuard running = std::move(job);
  try {
    co_await run_asset_metadata_job(settings_, database_, permits_, running.id(),
                                    running.stop_token());
  } catch (...) {
    // A task that broke off (the runtime shutting down) still frees its id.
  }
}

boost::asio::awaitable<void> run_asset_metadata_job(const AssetLibrarySettings& settings,
                                                    AssetDbConnection& database,
                                                    async::Semaphore& permits, std::string id,
                                                    async::StopToken stop) {
  auto outcome = co_await async::select(probe_asset_media(settings, database, permits, id), stop);
  if (outcome.index() == 0 && std::get<0>(outcome))
    co_return;
  co_await async::run_blocking([&] { settle_failed_job(settings, database, id, stop); });
}

} // namespace kavro::assets
