#include "ai/video/detail/submission_replies.hpp"

#include "ai/transport/detail/safe_mapping.hpp"
#include "ai/video/detail/task_addresses.hpp"

#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

// The id pointer of a native adapter's submit reply.
std::string_view native_id_pointer(const VideoAdapter& adapter) {
  const std::string_view id = adapter.adapter_id;
  if (id == "wan-video")
    return "/output/task_id";
  if (id == "google-veo")
    return "/name";
  if (id == "google-omni")
    return "/output_video/uri";
  if (id == "minimax-video")
    return "/task_id";
  if (id == "kling-compatible")
    return "/data/task_id";
  if (id == "generic-video" && adapter.config)
    return adapter.config->id_pointer;
  return "/id";
}

} // namespace

Result<VideoTicket> native_video_ticket(const VideoAdapter& adapter, const std::string& task_id) {
  auto urls = provider_task_url(adapter, task_id);
  if (!urls)
    return std::unexpected(std::move(urls.error()));
  std::string result_url = urls->status.href();
  if (adapter.config && adapter.config->result_endpoint) {
    std::string path = *adapter.config->result_endpoint;
    for (std::size_t at = path.find("{id}"); at != std::string::npos;
         at = path.find("{id}", at + task_id.size()))
      path.replace(at, 4, task_id);
    auto result = resolve_task_url(adapter, path);
    if (!result)
      return std::unexpected(std::move(result.error()));
    result_url = result->href();
  }
  std::optional<std::string> cancel_url;
  if (urls->cancel)
    cancel_url = urls->cancel->href();
  return VideoTicket{task_id, urls->status.href(), std::move(result_url), std::move(cancel_url)};
}

Result<VideoTicket> native_submission_ticket(const VideoAdapter& adapter,
                                             const json::Value& reply) {
  auto task_id = string_at_mapping_path(reply, native_id_pointer(adapter), kNativeTaskIdMissing);
  if (!task_id)
    return std::unexpected(std::move(task_id.error()));
  if (adapter.adapter_id == "google-omni") {
    if (const auto slash = task_id->rfind('/'); slash != std::string::npos)
      task_id->erase(0, slash + 1);
  }
  return native_video_ticket(adapter, *task_id);
}

} // namespace kavro::ai
