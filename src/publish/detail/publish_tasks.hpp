#pragma once

// Publish tasks: one asset to publish on one phone within a campaign. The front end composes the
// documents; the core checks them, fills a few keys and stores batches all or nothing, and lists
// them page by page.

#include "assets/db/sqlite.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::publish {

inline constexpr std::size_t kMaxTasksPerSave = 1000;
inline constexpr std::size_t kMaxTaskBytes = 100000;
inline constexpr std::uint32_t kMaxTaskPage = 200;

inline constexpr std::string_view kTooManyTasks = "每批最多1000条任务";
inline constexpr std::string_view kTaskIdInvalid = "任务ID无效";
inline constexpr std::string_view kTaskCampaignInvalid = "项目无效";
inline constexpr std::string_view kTaskTooLong = "文案过长";
inline constexpr std::string_view kTaskCampaignMissing = "项目不存在，请重新选择";
inline constexpr std::string_view kTaskStatusInvalid = "任务状态无效";
inline constexpr std::string_view kTaskTransferring = "任务正在传输，请先取消后再修改";

// The statuses a publish task may hold.
inline constexpr std::array<std::string_view, 11> kPublishTaskStatuses = {
    "DRAFT",     "READY",           "TRANSFERRING", "TRANSFERRED",  "FAILED",       "INTERRUPTED",
    "COMPLETED", "PENDING_PUBLISH", "SKIPPED",      "MISSING_COPY", "MISSING_ASSET"};

// Stores every task or none: the first task that fails undoes the whole batch.
Status save_publish_tasks(assets::sqlite::Database& db, std::vector<json::Value> tasks,
                          const Clock& clock);

struct PublishTaskQuery {
  std::string campaign_id;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  std::string status; // empty: every status
  std::string query;  // empty: no search; else a LIKE fragment of the stored text
};

// {"items": the page's documents that parse, "total": every matching row}.
Result<json::Value> query_publish_tasks(assets::sqlite::Database& db,
                                        const PublishTaskQuery& query);

} // namespace kavro::publish
