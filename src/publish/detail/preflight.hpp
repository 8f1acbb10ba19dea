#pragma once

// The preflight of publish tasks: for each task, whether its asset is still in the library with
// its file reachable, of the recorded size and verified, and whether its phone is online and
// authorised here. The findings go into the task's "preflight" and move it between "DRAFT" and
// "READY"; tasks being or already delivered keep their status.

#include "assets/db/sqlite.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "publish/detail/device_lookup.hpp"
#include "shell/path_policy.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro::publish {

inline constexpr std::string_view kIssueAssetMissing = "缺少素材";
inline constexpr std::string_view kIssueFileUnreachable = "素材文件不存在或不可访问";
inline constexpr std::string_view kIssueSizeChanged = "素材文件大小已变化，需要重新导入";
inline constexpr std::string_view kIssueNotVerified = "素材尚未完成校验";
inline constexpr std::string_view kIssueDeviceOffline = "目标设备不在线或不是本机授权USB设备";
inline constexpr std::string_view kTaskDocumentDamaged = "任务内容损坏";
inline constexpr std::string_view kDeviceMapBusy = "设备映射忙";

// The tasks as stored by this call, in the order of the ids (a repeated id answered each time).
// Each task's update commits by itself.
Result<json::Value> preflight_publish_tasks(assets::sqlite::Database& db,
                                            const std::vector<std::string>& task_ids,
                                            const std::vector<std::string>& online_ids,
                                            const DeviceLookup& lookup,
                                            const shell::PathPolicySettings& policy);

} // namespace kavro::publish
