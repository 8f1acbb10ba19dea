#pragma once

// What a provider's task replies mean: the state of a status reply, where a finished task's
// video lies, video bytes returned inline, and the shape of a mapped service's result request.
// A word outside the adapter's vocabulary is an error, never a state, so that a task is never
// submitted again on a reply nobody understood.

#include "ai/tasks/adapters.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

enum class TaskState { Pending, Running, Succeeded, Failed };

// "Pending", "Running", "Succeeded" or "Failed".
std::string_view task_state_name(TaskState state);

inline constexpr std::string_view kStatusMappingMissing = "缺少状态映射";
inline constexpr std::string_view kTaskStatusFieldMissing = "视频任务状态字段不存在";
inline constexpr std::string_view kTaskStatusUnknown = "未知视频状态；保留原任务，不会自动重新提交";
inline constexpr std::string_view kResultMappingMissing = "缺少视频结果映射";
inline constexpr std::string_view kResultUrlMissing = "已完成任务未返回视频地址";
inline constexpr std::string_view kResultUrlInvalid = "视频下载地址无效";
inline constexpr std::string_view kAsyncResultMappingMissing = "缺少异步结果映射";
inline constexpr std::string_view kInlineResultMissing = "异步Base64结果字段不存在";
inline constexpr std::string_view kInlineDataUriInvalid = "媒体Data URI无效";
inline constexpr std::string_view kInlineBase64Invalid = "异步媒体Base64编码无效";
inline constexpr std::string_view kInlineResultSize = "异步媒体为空或超过25MB上限";
inline constexpr std::string_view kResultMethodInvalid = "结果请求方法无效";
inline constexpr std::string_view kVideoStatusIncompatible = "视频任务状态不兼容";
inline constexpr std::string_view kFalResultLinkMissing = "视频结果缺少下载地址";
inline constexpr std::string_view kVideoContentUrlInvalid = "视频下载地址无效";

inline constexpr std::uint64_t kInlineResultLimit = 26'214'400;

// The separate result call of a mapped service.
struct ResultRequest {
  std::string method;
  std::optional<json::Value> body;
};

struct TaskRequestContext {
  std::string_view task_id;
  std::string_view status_url;
  std::string_view result_url;
};

Result<TaskState> map_task_status(const VideoAdapter& adapter, const json::Value& reply);
// The state of an OpenAI video task's status reply, by its "status".
Result<TaskState> openai_task_state(const json::Value& reply);
// The state of a fal queue's status reply: failed when it carries an error, else by its
// "status".
Result<TaskState> fal_task_state(const json::Value& reply);
// Where a finished fal task's video lies: "/video/url" of its result reply.
Result<url::Url> fal_result_url(const json::Value& reply);
Result<url::Url> video_result_url(const VideoAdapter& adapter, const json::Value& reply,
                                  std::string_view task_id);
Result<std::vector<std::uint8_t>> decode_inline_video_result(const VideoAdapter& adapter,
                                                             const json::Value& reply);
// None for an adapter other than "generic-video".
Result<std::optional<ResultRequest>> build_result_request(const VideoAdapter& adapter,
                                                          const TaskRequestContext& context);

// The two variables of status, result and cancel bodies: TASK_ID and MODEL.
Result<json::Value> expand_task_template(const json::Value& request_template,
                                         std::string_view task_id, std::string_view model);

} // namespace kavro::ai
