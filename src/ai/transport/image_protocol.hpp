#pragma once

// The rules of a user-defined image call: a relative path under the connection, a known key
// style and reply form, four distinct plain request member names and a reply path.

#include "ai/records/image_mapping.hpp"
#include "core/result.hpp"

#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kImagePathNotRelative = "图片路径必须是当前连接下的相对路径";
inline constexpr std::string_view kImageAuthOrReplyUnsupported = "图片认证或返回类型不支持";
inline constexpr std::string_view kImageFieldInvalid = "图片请求映射字段无效";
inline constexpr std::string_view kImageFieldRepeated = "图片请求映射字段不能重复";
inline constexpr std::string_view kImageResultPointerInvalid = "图片返回字段需使用 JSON Pointer";

Status validate_image_mapping(const ImageMapping& mapping);

} // namespace kavro::ai
