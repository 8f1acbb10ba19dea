#pragma once

// Images from the native Gemini and Ark endpoints, with the built-in catalog of Gemini image
// models that are reached through the interactions endpoint.

#include "ai/media/detail/image_adapter.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kGeminiModelIdInvalid = "Gemini 模型 ID 格式无效";
inline constexpr std::string_view kNativeImageNoReply = "图片服务网络连接失败";
inline constexpr std::string_view kNativeImageIncompatible = "图片服务返回格式不兼容";

// The catalog as the JSON text the front end also reads: model, displayName, protocol,
// aspectRatios, imageSize.
std::string_view gemini_image_catalog();

// `protocol` is "ark", "gemini" or "gemini-image".
boost::asio::awaitable<Result<std::string>> request_native_image(const ImageAdapterRequest& request,
                                                                 std::string_view protocol);

} // namespace kavro::ai
