#pragma once

// The provider side of asynchronous image and voice-over jobs on a "generic-media" connection:
// the connection's task mapping spoken through the video subsystem's "generic-video" adapter,
// its task addresses, its request transport and its mapped poll, fetch and cancel.

#include "ai/jobs/async_image_task.hpp"
#include "ai/transport/client.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kAsyncImageMappingMissing = "缺少异步图片映射";
inline constexpr std::string_view kSubmitMethodInvalid = "提交方法无效";
inline constexpr std::string_view kImageSubmitWithoutTaskId =
    "图片提交缺少任务 ID，不能安全重复提交";

// The backend for every job on such a connection; the settings are copied into each request.
AsyncTaskBackend generic_media_task_backend(TransportSettings settings = {});

} // namespace kavro::ai
