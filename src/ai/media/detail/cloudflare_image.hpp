#pragma once

// Images from Cloudflare Workers AI: a multipart form to "<account run URL>/<model>", the picture
// as Base64 in "/result/image". Only the official API host, or a service on this machine.

#include "ai/media/detail/image_adapter.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kCloudflareImageIncompatible = "Cloudflare 图片响应格式不兼容";
inline constexpr std::string_view kCloudflareImageRefused =
    "Cloudflare 图片生成失败，请检查模型权限或额度";
inline constexpr std::string_view kCloudflareNoImage = "Cloudflare 未返回图片数据";
inline constexpr std::string_view kCloudflareImageSize = "图片大小无效或超过限制";

boost::asio::awaitable<Result<std::string>>
request_cloudflare_image(const ImageAdapterRequest& request);

} // namespace kavro::ai
