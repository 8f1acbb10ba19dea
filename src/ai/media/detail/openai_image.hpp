#pragma once

// Images from an OpenAI-compatible "/images/generations" endpoint, answered as Base64 in
// "/data/0/b64_json".

#include "ai/media/detail/image_adapter.hpp"
#include "ai/media/detail/image_replies.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kOpenAiImageNoReply = "图片服务连接失败";
inline constexpr std::string_view kOpenAiImageNotJson = "图片服务响应不是有效 JSON";
inline constexpr std::string_view kOpenAiImageNoB64 = "图片服务必须返回 b64_json 图片数据";
inline constexpr std::string_view kImageBase64Invalid = "图片数据编码无效";

// The size of the ratio from the connection's `imageSizes`, else the model's own size table.
Result<std::string> openai_request_size(const json::Value& model_metadata, std::string_view model,
                                        std::string_view ratio);

boost::asio::awaitable<Result<std::string>>
request_openai_image(const ImageAdapterRequest& request);

} // namespace kavro::ai
