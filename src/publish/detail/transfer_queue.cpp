/*
 * Each asset and device pair becomes a stored task first and a running job second: the row is
 * created, linked to the publish task if one is named, its stop source registered, and only then
 * is the job spawned. These database steps are separate in_database calls, so an error between two
 * of them leaves the earlier ones stored, and a new row that can get no job is set to failed here.
 * The registry is shared with the jobs, which take their own entry out as they end.
 */
#include "publish/detail/transfer_queue.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/uuid.hpp"
#include "publish/detail/publish_records.hpp"
#include "publish/detail/transfer_job.hpp"
#include "publish/detail/transfer_records.hpp"
#include "publish/detail/transfer_updates.hpp"

#include <limits>

namespace kavro::publish {
namespace {

namespace asio = boost::asio;
namespace sqlite = assets::sqlite;

// A task that was inserted but can get no job: it fails with the reason at once instead of
// blocking its pair as "WAITING" until the next start of the program.
asio::awaitable<void> fail_new_task(PublishCenter& center, shell::AppHandle& app,
                                    const std::string& id, const Error& reason,
                                    NamedPublishTask named) {
  auto stored = co_await in_database(center, [&](sqlite::Database& db) {
    return update_transfer_task_status(db, id, kTransferFailed, reason.message, std::nullopt,
                                       center.clock(), named);
  });
  // A failed write is dropped here, because both callers go on to return the reason they passed
  // in.
  if (stored)
    app.emit(kTransferEvent, write_document(*stored));
}

} // namespace

asio::awaitable<Result<json::Value>>
record_unstartable_transfer(PublishCenter& center, std::string asset_id, std::string device_id,
                            std::string error, std::optional<std::string> publish_task_id) {
  const std::string id = Uuid::new_v4().to_string();
  if (auto inserted = co_await in_database(center,
                                           [&](sqlite::Database& db) {
                                             return insert_failed_transfer_task(
                                                 db, asset_id, id, device_id, publish_task_id,
                                                 center.clock());
                                           });
      !inserted)
    co_return std::unexpected(inserted.error());
  if (publish_task_id) {
    if (auto linked = co_await in_database(center,
                                           [&](sqlite::Database& db) {
                                             return link_transfer_to_publish_task(db, id,
                                                                                  *publish_task_id);
                                           });
        !linked)
      co_return std::unexpected(linked.error());
  }
  // The insert stored the row as failed but without a text; this update adds the error and yields
  // the document that the caller emits.
  co_return co_await in_database(center, [&](sqlite::Database& db) {
    return update_transfer_task_status(db, id, kTransferFailed, error, std::nullopt,
                                       center.clock());
  });
}

asio::awaitable<Result<std::vector<std::string>>>
asset_transfer(PublishCenter& center, shell::AppHandle& app, std::vector<std::string> asset_ids,
               std::vector<std::string> device_ids, std::optional<std::string> publish_task_id) {
  const std::size_t assets_count = asset_ids.size();
  // Dividing keeps the product below from wrapping: with a 64-bit size, 2^32 assets times 2^32
  // devices would give 0 and pass the limit. The zero test protects the division.
  if (assets_count != 0 &&
      device_ids.size() > std::numeric_limits<std::size_t>::max() / assets_count)
    co_return fail(kTooManyTransfers);
  if (assets_count * device_ids.size() > kMaxTransfersPerBatch)
    co_return fail(kTooManyTransfers);

  std::vector<std::string> answered;
  for (const std::string& device_id : device_ids) {
    const DeviceLookup& lookup = center.settings().device_lookup;
    // Without a configured lookup the default result holds an empty optional, so the device is
    // answered as not mapped.
    auto serial = lookup ? lookup(device_id) : Result<std::optional<std::string>>();
    if (!serial)
      co_return fail(kDeviceMapUnavailable);
    if (!*serial)
      co_return fail(kDeviceNotMapped);

    for (const std::string& asset_id : asset_ids) {
      auto created = co_await in_database(center, [&](sqlite::Database& db) {
        return create_transfer_task(db, asset_id, device_id, publish_task_id, center.path_policy(),
                                    center.clock());
      });
      // A pair that gets no task does not end the batch: its failed record is answered in its
      // place. Only a failure to store that record stops the command.
      if (!created) {
        auto record = co_await record_unstartable_transfer(
            center, asset_id, device_id, created.error().message, publish_task_id);
        if (!record)
          co_return std::unexpected(record.error());
        answered.push_back(text_member(*record, "id"));
        app.emit(kTransferEvent, write_document(*record));
        continue;
      }
      // A reused task is linked too, so one transfer can serve several publish tasks.
      if (publish_task_id) {
        if (auto linked = co_await in_database(center,
                                               [&](sqlite::Database& db) {
                                                 return link_transfer_to_publish_task(
                                                     db, created->id, *publish_task_id);
                                               });
            !linked) {
          // A reused task is left alone, since it belongs to an earlier request whose job may
          // still be running.
          if (created->created)
            co_await fail_new_task(center, app, created->id, linked.error(),
                                   NamedPublishTask::leave);
          co_return std::unexpected(linked.error());
        }
      }
      answered.push_back(created->id);
      if (!created->created)
        continue;
      const async::StopSource stop;
      // Registration comes before the spawn: a job that ended first would remove nothing, and its
      // entry would then stay behind.
      if (!center.jobs().register_job(created->id, stop)) {
        const Error reason{std::string(kCancelStateUnavailable)};
        co_await fail_new_task(center, app, created->id, reason, NamedPublishTask::follow);
        co_return fail(reason);
      }
      // The serial travels with the job, which looks the device up again after waiting for its
      // permit and fails if the two differ.
      async::spawn(*center.settings().runtime,
                   run_transfer_job(center, app,
                                    TransferJob{created->id, asset_id, device_id, **serial,
                                                std::move(created->file), stop.token()}))
          .detach();
    }
  }
  co_return answered;
}

Status cancel_transfer(PublishCenter& center, const std::string& id) {
  auto found = center.jobs().cancel(id);
  if (!found)
    return fail(kQueueBusy);
  if (!*found)
    return fail(kTransferAlreadyEnded);
  // Success means the stop was requested, not that the job has ended; a push that has already
  // committed still runs to its own outcome.
  return {};
}

} // namespace kavro::publish
