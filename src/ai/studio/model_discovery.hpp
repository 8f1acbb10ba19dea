#pragma once

// Model discovery: one listing request to the model-list endpoint that a stored connection's
// protocol publishes, its reply read under a size limit and turned into the models the operator
// can pick. Nothing is stored.

#include "ai/studio/service_environment.hpp"
#include "ai/transport/model_list.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::ai {

inline constexpr std::string_view kDiscoveryConnectionNotFound = "找不到 AI 服务连接";
inline constexpr std::string_view kDiscoveryConnectionDisabled = "该连接已停用";
inline constexpr std::string_view kDiscoveryKeyMissing = "请先保存 API Key";
inline constexpr std::string_view kDiscoveryBaseUrlInvalid = "API地址无效";
inline constexpr std::string_view kNoDiscoveryEndpoint =
    "此协议没有已接入的模型发现接口，请手动添加模型";
inline constexpr std::string_view kModelListDownloadFailed = "模型列表下载失败";

// "获取模型失败（HTTP 401），请检查连接与权限".
std::string discovery_status_error(int status);

boost::asio::awaitable<Result<std::vector<DiscoveredModel>>>
discover_models(std::string connection_id, const AiServiceEnvironment& environment);

} // namespace kavro::ai
