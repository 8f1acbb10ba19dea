#pragma once

// The two writes of a running transfer: a status change, which also carries the transfer's state
// over to every publish task linked to it, and a progress change. Both answer the stored
// document, which the caller sends as the event "asset-transfer".

#include "assets/db/sqlite.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::publish {

inline constexpr std::string_view kTransferRecordDamaged = "传输记录损坏";
inline constexpr std::string_view kPublishTaskDamaged = "发布任务损坏";
inline constexpr std::string_view kTransferRecordUnavailable = "传输记录不可用";
inline constexpr std::string_view kProgressNotSaved = "进度保存失败";

// The publish task status that mirrors a transfer status.
std::string_view publish_status_for_transfer(std::string_view transfer_status);

// Whether the publish task named by the transfer's "publishTaskId" follows a status change even
// without a link row (`leave`: a task whose link was just refused).
enum class NamedPublishTask { follow, leave };

// Sets status, error, remotePath and updatedAt (on SUCCESS also progress 100 and bytes = total;
// speed 0 for every status but TRANSFERRING), then the linked publish tasks' status, transferId
// and updatedAt. Statements commit one by one.
Result<json::Value> update_transfer_task_status(assets::sqlite::Database& db, std::string_view id,
                                                std::string_view status,
                                                std::optional<std::string> error,
                                                std::optional<std::string> remote_path,
                                                const Clock& clock,
                                                NamedPublishTask named = NamedPublishTask::follow);

// Sets progress (at most 99), bytes (total x percent / 100) and speed (bytes per second since
// `started`, counted as at least 0.01 s).
Result<json::Value> store_transfer_progress(assets::sqlite::Database& db, std::string_view id,
                                            std::uint64_t total, std::uint32_t percent,
                                            MonotonicTime started, const Clock& clock);

} // namespace kavro::publish
