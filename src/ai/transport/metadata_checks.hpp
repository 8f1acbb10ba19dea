#pragma once

// The checks a connection's stored metadata passes before it is saved and before it is used:
// no literal secret anywhere in it, and for each model binding the mapping its protocol needs,
// its identity, its size and the forms of the members the studio reads.

#include "ai/records/generic_video_config.hpp"
#include "ai/records/model_binding.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kMetadataLiteralCredential = "模型元数据不能包含明文凭据";
inline constexpr std::string_view kMetadataSecretMember =
    "模型元数据不能包含密钥或认证信息；请使用安全凭据字段";
inline constexpr std::string_view kBindingNeedsHttpMapping = "自定义HTTP模型需要请求和响应映射";
inline constexpr std::string_view kBindingHttpMappingUnreadable = "自定义HTTP模型映射无效";
inline constexpr std::string_view kBindingIdentityInvalid = "模型身份、能力或协议无效";
inline constexpr std::string_view kBindingNeedsImageMapping = "通用图片需要请求和响应映射";
inline constexpr std::string_view kBindingImageMappingUnreadable = "通用图片配置格式无效";
inline constexpr std::string_view kBindingNeedsVideoConfig = "通用视频协议需要配置任务映射";
inline constexpr std::string_view kMetadataTooLarge = "模型元数据过大";
inline constexpr std::string_view kMetadataTierInvalid = "模型路由档位必须是已声明等级或 UNKNOWN";
inline constexpr std::string_view kVideoCatalogFieldInvalid = "视频能力目录字段无效";
inline constexpr std::string_view kVideoCatalogTooLarge = "视频能力目录过大";
inline constexpr std::string_view kVideoCatalogTextInvalid = "视频比例或分辨率能力无效";
inline constexpr std::string_view kVideoCatalogDurationInvalid = "视频时长能力无效";
inline constexpr std::string_view kImageSizesInvalid = "图片尺寸映射无效";
inline constexpr std::string_view kImageSizeRatioInvalid = "图片尺寸比例无效";
inline constexpr std::string_view kImageSizeNotText = "图片尺寸无效";
inline constexpr std::string_view kImageSizeNeedsX = "图片尺寸请填写宽x高";
inline constexpr std::string_view kImageWidthInvalid = "图片宽度无效";
inline constexpr std::string_view kImageHeightInvalid = "图片高度无效";
inline constexpr std::string_view kImageSizeOutOfShape = "图片尺寸与画幅不一致或超过上限";

inline constexpr std::string_view kTaskAuthOrMethodUnsupported = "任务认证或 HTTP 方法不支持";
inline constexpr std::string_view kTaskAuthFieldInvalid = "异步认证字段无效";
inline constexpr std::string_view kTaskQueryInvalid = "异步查询参数无效";
inline constexpr std::string_view kTaskHeadersTooMany = "异步任务Header超过限制";
inline constexpr std::string_view kTaskHeaderUnsafe = "异步任务额外Header不能包含凭据或不安全值";

inline constexpr std::size_t kMaxMetadataBytes = 16000;

// Refuses a literal key text anywhere, and any value of a secret-named member other than a
// reference to the connection's key.
Status reject_embedded_secrets(const json::Value& value);

// One binding, the first broken rule in the rules' order.
Status validate_model_metadata(const ModelBinding& binding);

} // namespace kavro::ai
