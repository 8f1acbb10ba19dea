#pragma once

// The provider side of asynchronous image and voice-over jobs: the connection's "generic-video"
// adapter speaking its task mapping. The create call is built in full before anything is sent,
// so a bad ratio, template, method or address refuses the job with its record untouched.

#include "ai/media/detail/async_image_task.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/upload_registry.hpp"

#include <memory>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kAsyncImageMappingMissing = "缺少异步图片映射";
inline constexpr std::string_view kCreateMethodInvalid = "提交方法无效";
inline constexpr std::string_view kCreateReplyWithoutTaskId =
    "图片提交缺少任务 ID，不能安全重复提交";

// The mapping's checks, then per job the adapter of the connection (its base URL, the key, its
// `imageModel` as the model, a copy of the mapping, its model metadata as the settings). The
// create call's files are the ones `uploads` authorised.
AsyncTaskBackend generic_media_task_backend(std::shared_ptr<UploadRegistry> uploads,
                                            TransportSettings settings = {});

} // namespace kavro::ai
