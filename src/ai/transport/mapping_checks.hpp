#pragma once

// Whether a user-written asynchronous task mapping may be used at all. The program sends the
// connection's key along with every request the mapping describes, so the whole record is checked
// once before anything is sent: every path stays on the connection's origin, credentials go only
// where the authentication puts them, and every size is bounded.

#include "ai/records/generic_video_config.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kTaskResultTypeInvalid = "异步媒体响应类型无效";
inline constexpr std::string_view kTaskResultMethodInvalid = "异步结果请求方法无效";
inline constexpr std::string_view kTaskBinaryNeedsEndpoint =
    "Binary结果需要独立结果路径，不能将任务状态JSON当作媒体";
inline constexpr std::string_view kTaskTooManyFiles = "异步上传文件超过限制";
inline constexpr std::string_view kTaskMethodOrTimingInvalid = "异步任务方法或时间配置无效";
inline constexpr std::string_view kTaskTemplateInvalid = "异步请求模板无效";
inline constexpr std::string_view kTaskTemplateTooLarge = "异步请求模板过大";
inline constexpr std::string_view kTaskPathNotRelative =
    "任务路径必须是当前连接下的相对路径，不能包含凭据或其他主机";
inline constexpr std::string_view kTaskPointerInvalid =
    "返回字段请使用 JSON Pointer，例如 /data/task_id";
inline constexpr std::string_view kTaskFieldNameInvalid = "请求字段只能使用字母、数字、下划线和点";
inline constexpr std::string_view kTaskStatusWordsInvalid = "任务状态映射无效";

inline constexpr std::size_t kMaxTaskFileFields = 8;
inline constexpr std::size_t kMaxTaskEntries = 16;
inline constexpr std::size_t kMaxTaskValueBytes = 512;
inline constexpr std::size_t kMaxTaskQueryKeyBytes = 80;
inline constexpr std::size_t kMaxTaskTemplateBytes = 64000;
inline constexpr std::size_t kMaxTaskPathBytes = 400;
inline constexpr std::size_t kMaxTaskPointerBytes = 150;
inline constexpr std::size_t kMaxTaskFieldBytes = 100;
inline constexpr std::size_t kMaxStatusWords = 12;
inline constexpr std::size_t kMaxStatusWordBytes = 50;

// Not a valid header name, or (without ASCII case) host, cookie, connection, content-length or
// transfer-encoding.
bool is_unsafe_header_name(std::string_view name);
// A key that is empty, above 80 bytes or holds anything but ASCII letters, digits, "_" and "-";
// or a value above 512 bytes or holding CR or LF.
bool has_invalid_query_param(const std::map<std::string, std::string>& query);
// Anything but ASCII letters, digits, "_" and ".".
bool has_invalid_field_char(std::string_view text);

// The first rule the mapping breaks, in the rules' order.
Status validate_generic_video_config(const GenericVideoConfig& config);

} // namespace kavro::ai
