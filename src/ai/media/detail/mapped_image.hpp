#pragma once

// Images from an API the user described with an image mapping (`genericImage` in the
// connection's model metadata): the body under the mapping's field names, the picture as the
// body itself, as Base64, or as a link that is downloaded without the key.

#include "ai/media/detail/image_adapter.hpp"
#include "ai/media/detail/image_replies.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::uint64_t kMappedImageDownloadLimit = 26'214'400;

inline constexpr std::string_view kImageMappingMissing = "请配置通用图片映射";
inline constexpr std::string_view kImageMappingInvalid = "通用图片映射无效";
inline constexpr std::string_view kMappedImageIncompatible = "图片返回格式不兼容";
inline constexpr std::string_view kMappedImageNoResult =
    "图片返回映射未找到结果；异步接口需使用异步适配器";
inline constexpr std::string_view kImageDownloadUrlInvalid = "图片下载地址无效";
inline constexpr std::string_view kImageDownloadFailed = "图片下载失败";
inline constexpr std::string_view kMappedImageNotPicture =
    "图片结果不是受支持的 PNG/JPEG 或超过大小上限";

boost::asio::awaitable<Result<std::string>>
request_mapped_image(const ImageAdapterRequest& request);

} // namespace kavro::ai
