#pragma once

// The transfer records beyond their status: creation of a task for a pair (or reuse of its open
// one), the record of a pair that cannot start, the links between transfers and publish tasks,
// and the transfer list.

#include "assets/db/asset_database.hpp"
#include "assets/db/sqlite.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "shell/path_policy.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::publish {

inline constexpr std::string_view kAssetUnavailableName = "素材不可用";
inline constexpr std::string_view kPublishTaskMismatch = "发布任务与素材设备映射不一致";
inline constexpr std::uint32_t kMaxTransferPage = 200;

struct CreatedTransfer {
  std::string id;
  std::filesystem::path file; // the asset's file as the path check answered it
  bool created = false;       // false: the pair's open task was reused
};

// The pair's open ("WAITING" or "TRANSFERRING") task, or a new "WAITING" one. The asset must load
// and its file pass the path check even when an open task is reused.
Result<CreatedTransfer> create_transfer_task(assets::sqlite::Database& db,
                                             std::string_view asset_id, std::string_view device_id,
                                             const std::optional<std::string>& publish_task_id,
                                             const shell::PathPolicySettings& policy,
                                             const Clock& clock);

// Inserts the "FAILED" record of a pair that cannot start (without error or updatedAt yet).
Status insert_failed_transfer_task(assets::sqlite::Database& db, std::string_view asset_id,
                                   std::string_view task_id, std::string_view device_id,
                                   const std::optional<std::string>& publish_task_id,
                                   const Clock& clock);

// Ties a transfer to a publish task of the same asset and device and refreshes the transfer's
// "publishTaskIds".
Status link_transfer_to_publish_task(assets::sqlite::Database& db, std::string_view transfer_id,
                                     std::string_view publish_task_id);

// A page of transfer documents, newest first; rows that do not parse are left out but count.
Result<json::Value> list_transfer_tasks(assets::sqlite::Database& db, std::uint32_t limit,
                                        std::uint32_t offset);

} // namespace kavro::publish
