#pragma once

// Protocol detection: a stored connection's base URL probed, one probe after another, with the
// free model-list requests of three widespread API families; the families whose probe answered a
// non-empty model list are reported. Nothing is stored.

#include "ai/studio/service_environment.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kDetectionConnectionNotFound = "找不到AI连接";
inline constexpr std::string_view kDetectionConnectionDisabled = "连接已停用";
inline constexpr std::string_view kDetectionBaseUrlInvalid = "API地址无效";
inline constexpr AiMessage kDetectionSawHtml{AiErrorCode::html_response,
                                             "探测地址返回网页，请检查API地址"};
inline constexpr AiMessage kProtocolNotDetected{AiErrorCode::protocol_not_detected,
                                                "有限免费探测未确认协议，请依据服务文档选择"};

inline constexpr std::chrono::seconds kProbeTimeLimit{15};

// The protocol ids whose probe was a hit, in probing order; never empty on success.
boost::asio::awaitable<Result<std::vector<std::string>>>
detect_protocol(std::string connection_id, const AiServiceEnvironment& environment);

} // namespace kavro::ai
