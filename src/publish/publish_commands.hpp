#pragma once

// The publish center's front-end commands: each reads its arguments, applies the limits it owns,
// runs one operation of the center (database work on the blocking pool) and answers its JSON
// result or error text, or its own fixed text when the blocking work broke off.

#include "core/result.hpp"
#include "publish/publish_center.hpp"
#include "shell/commands/command_registry.hpp"

#include <string_view>

namespace kavro::publish {

inline constexpr std::string_view kCampaignCreateFailed = "发布项目操作异常";
inline constexpr std::string_view kCampaignUpdateFailed = "项目修改异常";
inline constexpr std::string_view kCampaignDeleteFailed = "项目删除异常";
inline constexpr std::string_view kSaveTasksFailed = "保存任务异常";
inline constexpr std::string_view kQueryTasksFailed = "任务查询异常";
inline constexpr std::string_view kPreflightFailed = "检查任务异常";
inline constexpr std::string_view kListTransfersFailed = "传输查询异常";

// Registers the publish center's rows of the command table over `center`, which outlives the
// registry's use.
[[nodiscard]] Status register_publish_commands(shell::CommandRegistry& registry,
                                               PublishCenter& center);

} // namespace kavro::publish
