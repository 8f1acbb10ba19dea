#pragma once

// The one road by which native video adapters and mapped tasks speak to a provider's task API:
// one keyed request to an address of the connection's own origin, on a client built for it, and
// one bounded JSON reply. A failed call is shown as a fixed sentence by its class, never as the
// provider's own text, which may echo credentials.

#include "ai/tasks/adapters.hpp"
#include "ai/transport/client.hpp"
#include "ai/transport/upload_registry.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::ai {

inline constexpr std::string_view kTaskRequestUnconfirmed =
    "NETWORK_ERROR：服务请求未确认，请核对原任务，不要重复提交";
inline constexpr std::string_view kTaskUpstreamError =
    "UPSTREAM_ERROR：异步服务返回错误，敏感详情已隐藏；原任务保留";

inline constexpr std::uint64_t kTaskReplyLimit = 2'097'152;
inline constexpr std::uint64_t kInlineVideoReplyLimit = 37'748'736;

// A request of a task: none of the mapping's upload files, or the files, as the registry that
// authorised them has them.
class TaskAttachments {
public:
  static TaskAttachments none() { return TaskAttachments(nullptr); }
  static TaskAttachments files(UploadRegistry& registry) { return TaskAttachments(&registry); }

  // None: the request carries no file.
  UploadRegistry* registry() const { return registry_; }

private:
  explicit TaskAttachments(UploadRegistry* registry) : registry_(registry) {}
  UploadRegistry* registry_;
};

// The response with a status from 200 to 299, its body unread. `request_left`, when given, is
// set once the request is handed to the connection: from then on the provider may have taken it.
boost::asio::awaitable<Result<http::Response>>
send_task_request(const VideoAdapter& adapter, const url::Url& target, std::string_view method,
                  const std::optional<json::Value>& body, TaskAttachments attachments,
                  const TransportSettings& settings, bool* request_left = nullptr);

// The reply as one JSON value within the limit; a mapping's error report refuses it.
boost::asio::awaitable<Result<json::Value>>
read_task_response(http::Response& response, const VideoAdapter& adapter, std::uint64_t limit);

// send_task_request and read_task_response with 2 MiB.
boost::asio::awaitable<Result<json::Value>>
send_task_json(const VideoAdapter& adapter, const url::Url& target, std::string_view method,
               const std::optional<json::Value>& body, TaskAttachments attachments,
               const TransportSettings& settings, bool* request_left = nullptr);

std::string video_status_error_text(std::uint16_t status);

} // namespace kavro::ai
