#pragma once

// The protocol knowledge of image generation: request bodies of the built-in image protocols
// and of user-defined image calls, where the picture lies in each reply, the sizes OpenAI-style
// models accept, the Cloudflare form and its address rules, and error bodies made safe to show.
// Nothing here sends a request.

#include "ai/records/image_mapping.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kImagePathNotRelative = "图片路径必须是当前连接下的相对路径";
inline constexpr std::string_view kImageAuthOrReplyUnsupported = "图片认证或返回类型不支持";
inline constexpr std::string_view kImageFieldInvalid = "图片请求映射字段无效";
inline constexpr std::string_view kImageFieldRepeated = "图片请求映射字段不能重复";
inline constexpr std::string_view kImageResultPointerInvalid = "图片返回字段需使用 JSON Pointer";

inline constexpr std::string_view kImageRatioUnsupported = "图片比例不支持";
inline constexpr std::string_view kImageProtocolUnknown = "未实现的图片协议";
inline constexpr std::string_view kImageDataMissing =
    "图片接口没有返回本地可保存的图像数据；请检查模型与协议";
inline constexpr std::string_view kImageDataEncodingInvalid = "图像数据编码无效";
inline constexpr std::string_view kImageDataSizeInvalid = "图像大小无效或超过限制";
inline constexpr std::string_view kCloudflareModelUnverified =
    "此 Cloudflare 模型尚未验证图片协议，请选择 FLUX.2 Klein 4B";
inline constexpr std::string_view kImageCatalogUnavailable = "图片模型目录不可用";
inline constexpr std::string_view kDallE2SquareOnly =
    "DALL·E 2 图片接口只支持方形画布；请选择支持当前比例的图片模型";
inline constexpr std::string_view kVideoRatioUnsupported = "不支持的视频比例";
inline constexpr std::string_view kCloudflareOfficialHostRequired =
    "Cloudflare 原生接口必须使用官方地址";
inline constexpr std::string_view kCloudflareAccountInvalid =
    "Cloudflare Account ID 或接口地址无效";

inline constexpr std::size_t kMaxImageBytes = 26'214'400;
// The public Cloudflare API host.
inline constexpr std::string_view kCloudflareApiHost = "api.cloudflare.com";
// The one Cloudflare model whose image form has been verified.
inline constexpr std::string_view kCloudflareImageModel = "@cf/black-forest-labs/flux-2-klein-4b";

Status validate_image_mapping(const ImageMapping& mapping);

// The request bodies below are the bytes sent: compact JSON with the members of every object in
// ascending byte order of their keys, as every JSON body the AI layer sends.

// The mapping's request object: model, prompt, width and height under the mapping's names.
Result<std::string> build_image_mapping_body(const ImageMapping& mapping, std::string_view model,
                                             std::string_view prompt, std::string_view ratio);
// The body of "ark", "gemini" and "gemini-image".
Result<std::string> build_image_request_body(std::string_view protocol, std::string_view model,
                                             std::string_view prompt, std::string_view ratio);
// The decoded picture of an "ark", "gemini" or "gemini-image" reply.
Result<std::vector<std::uint8_t>> extract_image_data(std::string_view protocol,
                                                     const json::Value& reply);
// Every occurrence of a non-empty key replaced by "[REDACTED]", then cut to `limit` characters.
std::string redact_key_in_text(std::string_view text, std::string_view key, std::size_t limit);

struct CloudflareImageForm {
  std::string boundary;
  std::string body;
};
Result<CloudflareImageForm> build_cloudflare_image_form(std::string_view model,
                                                        std::string_view prompt,
                                                        std::string_view ratio);
// The base URL rules of "cloudflare-image": a loopback test service, or https on the official
// host under /client/v4/accounts/<32 hex digits>/ai/run.
Status check_cloudflare_base_url(std::string_view base_url);

// The size text an OpenAI-style image model is asked for at a ratio.
Result<std::string> openai_image_size(std::string_view model, std::string_view ratio);

} // namespace kavro::ai
