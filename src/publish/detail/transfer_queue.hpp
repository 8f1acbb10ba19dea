#pragma once

// The transfer queue: `asset_transfer` turns every pair of asset and device into one transfer
// task (reusing a pair's open task, recording a pair that cannot start as failed) and starts one
// job per new task; `asset_transfer_cancel` asks a job to stop.

#include "core/result.hpp"
#include "publish/publish_center.hpp"
#include "shell/commands/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::publish {

inline constexpr std::size_t kMaxTransfersPerBatch = 10000;

inline constexpr std::string_view kTooManyTransfers = "每批最多10000个传输任务";
inline constexpr std::string_view kDeviceMapUnavailable = "授权设备映射忙";
inline constexpr std::string_view kDeviceNotMapped = "设备不在现有本机授权映射中";
inline constexpr std::string_view kCancelStateUnavailable = "任务取消状态不可用";
inline constexpr std::string_view kQueueBusy = "队列忙";
inline constexpr std::string_view kTransferAlreadyEnded = "任务已结束或已中断";

// The task id answered for each pair, devices outer and assets inner. An error ends the command;
// what was done for earlier pairs stays.
boost::asio::awaitable<Result<std::vector<std::string>>>
asset_transfer(PublishCenter& center, shell::AppHandle& app, std::vector<std::string> asset_ids,
               std::vector<std::string> device_ids, std::optional<std::string> publish_task_id);

// Requests the stop of a registered job.
Status cancel_transfer(PublishCenter& center, const std::string& id);

// The "FAILED" record of a pair that cannot start, with its error, linked to the publish task
// when one is named (which then fails with it).
boost::asio::awaitable<Result<json::Value>>
record_unstartable_transfer(PublishCenter& center, std::string asset_id, std::string device_id,
                            std::string error, std::optional<std::string> publish_task_id);

} // namespace kavro::publish
