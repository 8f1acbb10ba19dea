#pragma once

// Campaigns (publish projects): named groups of publish tasks, one JSON document per row of
// `campaigns`. Every operation answers the whole list afterwards, newest first.

#include "assets/db/sqlite.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::publish {

inline constexpr std::size_t kMaxCampaignNameBytes = 300;
inline constexpr std::size_t kMaxCampaignNotesBytes = 4000;

inline constexpr std::string_view kCampaignNameInvalid = "项目名称无效";
inline constexpr std::string_view kCampaignNameOrNotesInvalid = "项目名称或备注无效";
inline constexpr std::string_view kCampaignDamaged = "项目内容损坏";
inline constexpr std::string_view kCampaignStillTransferring = "请先取消当前项目正在传送的任务";

// Every stored campaign that parses, in the order of the rows, newest first.
Result<json::Value> list_campaigns(assets::sqlite::Database& db);

// Without a name nothing is written and only the list is answered. The name is stored as
// received (surrounding white space included); notes and platform default to "".
Result<json::Value> create_campaign(assets::sqlite::Database& db, std::optional<std::string> name,
                                    std::optional<std::string> notes,
                                    std::optional<std::string> platform, const Clock& clock);

// The command's own check before any database work: the trimmed name must not be blank, the name
// as received at most 300 bytes, the notes at most 4000 bytes.
Status check_campaign_update(std::string_view name, std::string_view notes);

// Sets name (trimmed), notes, platform and updatedAt; every other key stays.
Result<json::Value> update_campaign(assets::sqlite::Database& db, std::string_view id,
                                    std::string_view name, std::string_view notes,
                                    std::string_view platform, const Clock& clock);

// Deletes the campaign with its publish tasks and their transfer links, all or nothing; refused
// while one of its tasks is transferring. The transfer records stay.
Result<json::Value> delete_campaign(assets::sqlite::Database& db, std::string_view id);

} // namespace kavro::publish
