/*
 * Connects front-end command names to the operations of one publish center. A registered handler
 * moves its arguments into a coroutine, which passes a closure to on_database; that runs it on the
 * blocking pool inside with_db and brings the result back to the awaiting command. Limits that
 * need no database are tested before that step, so a refused call takes up neither a pool thread
 * nor the database lock. Starting and cancelling a transfer skip on_database and call the transfer
 * queue's functions directly.
 */
#include "publish/publish_commands.hpp"

#include "publish/detail/campaigns.hpp"
#include "publish/detail/preflight.hpp"
#include "publish/detail/publish_tasks.hpp"
#include "publish/detail/transfer_queue.hpp"
#include "publish/detail/transfer_records.hpp"
#include "shell/commands/blocking_work.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavro::publish {
namespace {

namespace asio = boost::asio;
namespace sqlite = assets::sqlite;
using shell::arg;
using Strings = std::vector<std::string>;
using OptionalText = std::optional<std::string>;

// Runs `operation(db)` inside `with_db` on the blocking pool.
template <class Operation>
asio::awaitable<std::invoke_result_t<Operation&, sqlite::Database&>>
on_database(PublishCenter& center, std::string_view failure, Operation operation) {
  // Capturing by reference relies on this coroutine's frame, which holds operation, staying
  // suspended here until the pool work has answered.
  co_return co_await shell::on_blocking_pool(failure,
                                             [&] { return center.database().with_db(operation); });
}

// The texts are taken by value so that they live in the coroutine's frame; references to the
// handler's parameters would dangle once the handler had returned its awaitable.
asio::awaitable<Result<json::Value>> publish_campaign(PublishCenter& center, OptionalText name,
                                                      OptionalText notes, OptionalText platform) {
  co_return co_await on_database(center, kCampaignCreateFailed, [&](sqlite::Database& db) {
    // Moving out of the captured texts relies on the operation running once per call; a second run
    // would find them already moved from.
    return create_campaign(db, std::move(name), std::move(notes), std::move(platform),
                           center.clock());
  });
}

asio::awaitable<Result<json::Value>> publish_campaign_update(PublishCenter& center, std::string id,
                                                             std::string name, std::string notes,
                                                             std::string platform) {
  // Covers name and notes only; platform goes to update_campaign without a test here.
  if (auto checked = check_campaign_update(name, notes); !checked)
    co_return std::unexpected(checked.error());
  co_return co_await on_database(center, kCampaignUpdateFailed, [&](sqlite::Database& db) {
    return update_campaign(db, id, name, notes, platform, center.clock());
  });
}

asio::awaitable<Result<json::Value>> publish_campaign_delete(PublishCenter& center,
                                                             std::string id) {
  co_return co_await on_database(center, kCampaignDeleteFailed,
                                 [&](sqlite::Database& db) { return delete_campaign(db, id); });
}

asio::awaitable<Result<void>> publish_save(PublishCenter& center, std::vector<json::Value> tasks) {
  // Refuses an oversized call whole, before any task is saved; exactly kMaxTasksPerSave tasks
  // still pass.
  if (tasks.size() > kMaxTasksPerSave)
    co_return fail(kTooManyTasks);
  co_return co_await on_database(center, kSaveTasksFailed, [&](sqlite::Database& db) {
    // Hands the whole list over without copying its JSON documents; tasks must not be read after
    // this.
    return save_publish_tasks(db, std::move(tasks), center.clock());
  });
}

asio::awaitable<Result<json::Value>> publish_tasks(PublishCenter& center, PublishTaskQuery query) {
  co_return co_await on_database(center, kQueryTasksFailed, [&](sqlite::Database& db) {
    return query_publish_tasks(db, query);
  });
}

asio::awaitable<Result<json::Value>> publish_preflight(PublishCenter& center, Strings task_ids,
                                                       Strings online_ids) {
  co_return co_await on_database(center, kPreflightFailed, [&](sqlite::Database& db) {
    // The device look-up and the path policy come from the center's settings and are handed over
    // on a pool thread, so a look-up set there must be callable from such a thread.
    return preflight_publish_tasks(db, task_ids, online_ids, center.settings().device_lookup,
                                   center.path_policy());
  });
}

asio::awaitable<Result<json::Value>> asset_transfers(PublishCenter& center, std::uint32_t offset,
                                                     std::uint32_t limit) {
  co_return co_await on_database(center, kListTransfersFailed, [&](sqlite::Database& db) {
    // The command takes offset before limit, while list_transfer_tasks takes limit first. Both are
    // std::uint32_t, so a swapped pair would compile without complaint.
    return list_transfer_tasks(db, limit, offset);
  });
}

} // namespace

Status register_publish_commands(shell::CommandRegistry& registry, PublishCenter& center) {
  // Handlers copy this pointer because they run after this function has returned; the center
  // itself cannot be copied.
  PublishCenter* const c = &center;
  // The arg entries follow the order of the lambda's parameters. Neighbours of one type, such as
  // name and notes, could be swapped without a compile error, so change both lists together.
  registry.add(
      "publish_campaign",
      [c](OptionalText name, OptionalText notes, OptionalText platform) {
        return publish_campaign(*c, std::move(name), std::move(notes), std::move(platform));
      },
      arg<OptionalText>("name"), arg<OptionalText>("notes"), arg<OptionalText>("platform"));
  registry.add(
      "publish_campaign_update",
      [c](std::string id, std::string name, std::string notes, std::string platform) {
        return publish_campaign_update(*c, std::move(id), std::move(name), std::move(notes),
                                       std::move(platform));
      },
      arg<std::string>("id"), arg<std::string>("name"), arg<std::string>("notes"),
      arg<std::string>("platform"));
  registry.add(
      "publish_campaign_delete",
      [c](std::string id) { return publish_campaign_delete(*c, std::move(id)); },
      arg<std::string>("id"));
  registry.add(
      "publish_save",
      [c](std::vector<json::Value> tasks) { return publish_save(*c, std::move(tasks)); },
      arg<std::vector<json::Value>>("tasks"));
  registry.add(
      "publish_tasks",
      [c](std::string campaign_id, std::uint32_t offset, std::uint32_t limit, std::string state,
          std::string query) {
        // The braces fill PublishTaskQuery by position, and the argument the front end calls
        // "status" arrives here as state.
        return publish_tasks(*c, PublishTaskQuery{std::move(campaign_id), offset, limit,
                                                  std::move(state), std::move(query)});
      },
      arg<std::string>("campaignId"), arg<std::uint32_t>("offset"), arg<std::uint32_t>("limit"),
      arg<std::string>("status"), arg<std::string>("query"));
  registry.add(
      "publish_preflight",
      [c](Strings task_ids, Strings online_ids) {
        return publish_preflight(*c, std::move(task_ids), std::move(online_ids));
      },
      arg<Strings>("taskIds"), arg<Strings>("onlineIds"));
  registry.add(
      "asset_transfers",
      [c](std::uint32_t offset, std::uint32_t limit) { return asset_transfers(*c, offset, limit); },
      arg<std::uint32_t>("offset"), arg<std::uint32_t>("limit"));
  // The AppHandle has no arg entry, since it does not come from the call's arguments; the three
  // entries below match the parameters after it.
  registry.add(
      "asset_transfer",
      [c](shell::AppHandle& app, Strings asset_ids, Strings device_ids,
          OptionalText publish_task_id) {
        return asset_transfer(*c, app, std::move(asset_ids), std::move(device_ids),
                              std::move(publish_task_id));
      },
      arg<Strings>("assetIds"), arg<Strings>("deviceIds"), arg<OptionalText>("publishTaskId"));
  registry.add(
      "asset_transfer_cancel", [c](std::string id) { return cancel_transfer(*c, id); },
      arg<std::string>("id"));
  // The add calls above are not checked one by one, so the registry's status is read after the
  // last of them to answer for the whole set.
  return registry.status();
}

} // namespace kavro::publish
