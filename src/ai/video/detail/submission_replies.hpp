#pragma once

// What a provider's answer to a video submission means: the task id (at a native adapter's
// pointer, or where the OpenAI and fal replies keep it) and the ticket the task is followed by.
// Nothing here sends; the submission calls these on the reply it received.

#include "ai/records/video_task.hpp"
#include "ai/tasks/adapters.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kNativeTaskIdMissing =
    "提交结果缺少任务 ID；请先核对供应商记录，避免重复收费";
inline constexpr std::string_view kOpenAiTaskIdMissing = "提交结果缺少任务 ID，请核对供应商记录";
inline constexpr std::string_view kFalReplyMemberMissing = "视频提交响应缺少 ";

// The ticket of an accepted task id: its status, result and cancel addresses.
Result<VideoTicket> native_video_ticket(const VideoAdapter& adapter, const std::string& task_id);

// The ticket of a native adapter's submission reply: the id at the adapter's pointer (of a
// Google operation name its last segment), then native_video_ticket.
Result<VideoTicket> native_submission_ticket(const VideoAdapter& adapter, const json::Value& reply);

// The ticket of an OpenAI video submission reply: its "id", followed at the task's own address
// with its content beside it.
Result<VideoTicket> openai_submission_ticket(const OpenAiVideoAdapter& adapter,
                                             const json::Value& reply);

// The ticket of a fal queue reply: its request id and the status, response and (optional)
// cancel addresses it returned, each of which must lie on the connection's own origin.
Result<VideoTicket> fal_submission_ticket(const FalKlingAdapter& adapter, const json::Value& reply);

} // namespace kavro::ai
