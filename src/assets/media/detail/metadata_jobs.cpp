/*
 * Runs at most one background metadata task per asset id. Scheduling enters the id with a stop
 * source in a locked table and spawns a detached task; cancelling only signals that source. The
 * task races the media probe against the stop, settles the stored record unless the probe
 * succeeded, and then frees the id.
 */
#include "assets/media/detail/metadata_jobs.hpp"

#include "assets/asset_library.hpp"
#include "assets/asset_store.hpp"
#include "assets/db/detail/database_location.hpp"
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
void settle_failed_job(AssetLibrary& library, const std::string& id, const async::StopToken& stop) {
  if (auto root = shell::ensure_runtime_dir(kAssetFolderName, *library.settings().root_slot)) {
    std::error_code ignored;
    std::filesystem::remove(*root / kThumbnailFolder / (id + ".part.png"), ignored);
  }
  auto asset = fetch_asset(id, library.database());
  if (!asset)
    return;
  // The stop is read here, not when the work ended, so a probe that failed by itself is still
  // stored as cancelled if a stop arrived before this line.
  asset->status = std::string(stop.stop_requested() ? kStatusMetadataCancelled : kStatusUnreadable);
  (void)store_asset_metadata(*asset, library.database());
}

} // namespace

void MetadataJobs::schedule(std::string_view id) {
  if (!Uuid::parse(id))
    return;
  const async::StopSource stop;
  {
    auto jobs = jobs_.lock();
    if (!jobs)
      return;
    // The check and the insertion share one lock, so two simultaneous calls cannot both start a
    // task for the id.
    if ((*jobs)->contains(id))
      return;
    (*jobs)->emplace(std::string(id), stop);
  }
  // Spawned after the lock's scope closes, because run_job takes the same lock to erase the entry.
  async::spawn(*library_.settings().runtime, run_job(std::string(id), stop.token())).detach();
}

void MetadataJobs::cancel(std::string_view id) {
  auto jobs = jobs_.lock();
  if (!jobs)
    return;
  if (const auto found = (*jobs)->find(id); found != (*jobs)->end())
    found->second.request_stop();
}

std::size_t MetadataJobs::pending() {
  auto jobs = jobs_.lock();
  return jobs ? (*jobs)->size() : 0;
}

boost::asio::awaitable<void> MetadataJobs::run_job(std::string id, async::StopToken stop) {
  try {
    co_await run_asset_metadata_job(library_, id, std::move(stop));
  } catch (...) {
    // A task that broke off (the runtime shutting down) still frees its id below.
  }
  auto jobs = jobs_.lock();
  if (jobs)
    (*jobs)->erase(id);
}

void schedule_asset_metadata(std::string_view id) {
  asset_library().metadata().schedule(id);
}

void cancel_asset_metadata(std::string_view id) {
  asset_library().metadata().cancel(id);
}

boost::asio::awaitable<void> run_asset_metadata_job(AssetLibrary& library, std::string id,
                                                    async::StopToken stop) {
  auto outcome = co_await async::select(probe_asset_media(library, id), stop);
  // Index 0 means the probe finished before the stop; its result must also hold a value, so a
  // failed probe falls through to settling.
  if (outcome.index() == 0 && std::get<0>(outcome))
    co_return;
  co_await async::run_blocking([&] { settle_failed_job(library, id, stop); });
}

} // namespace kavro::assets
