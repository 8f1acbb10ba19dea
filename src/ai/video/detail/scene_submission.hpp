#pragma once

// The paid request of a scene video job. Most backends take only the four basic inputs; the
// Veo adapter and the user's template mapping take the whole request, with its reference media
// checked (and Veo's images fetched and sent inline) before anything is sent.

#include "ai/records/video_generation_request.hpp"
#include "ai/tasks/adapters.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/policy.hpp"
#include "ai/video/video_submit.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kTemplateTaskIdMissing =
    "提交缺少任务ID，请核对供应商记录，不要重复收费";
inline constexpr std::string_view kVeoTaskIdMissing = "视频提交缺少任务ID，请检查原记录勿重复提交";
inline constexpr std::string_view kReferenceMediaInvalid = "参考媒体必须是合法公开HTTP/HTTPS地址";
inline constexpr std::string_view kReferenceImageUrlInvalid = "参考图片地址无效";
inline constexpr std::string_view kReferenceImageUnreachable = "参考图片不可访问";
inline constexpr std::string_view kReferenceImageType = "参考图片只支持PNG/JPEG";

inline constexpr std::uint64_t kReferenceImageLimit = 10'485'760;

// The capability check, then the submission that fits the backend.
boost::asio::awaitable<VideoSubmission> submit_scene_video(const VideoBackend& backend,
                                                           const VideoGenerationRequest& request,
                                                           const VideoCallContext& context);

// The mapping's upload files go with the submission as `uploads` authorised them.
boost::asio::awaitable<VideoSubmission> submit_template_video(const VideoAdapter& adapter,
                                                              const VideoGenerationRequest& request,
                                                              UploadRegistry& uploads,
                                                              const TransportSettings& settings);

boost::asio::awaitable<VideoSubmission> submit_veo_video(const VideoAdapter& adapter,
                                                         const VideoGenerationRequest& request,
                                                         const TransportSettings& settings);

// Every reference address admitted by the AI network policy; nothing is requested.
boost::asio::awaitable<Status> check_reference_media(const VideoGenerationRequest& request,
                                                     NetworkPermissions permissions,
                                                     const TransportSettings& settings);

// {"inlineData": {"mimeType": ..., "data": Base64}} of a PNG or JPEG of at most 10 MiB.
boost::asio::awaitable<Result<json::Value>>
fetch_reference_image(std::string_view address, NetworkPermissions permissions,
                      const TransportSettings& settings);

} // namespace kavro::ai
