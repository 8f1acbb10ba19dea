/*
 * Turns a submission reply, or a task id already read from one, into the ticket a task is followed
 * by. For native and OpenAI tasks only the id is taken from the reply, and the addresses are
 * derived from the adapter. A fal reply brings its own addresses, which are checked against the
 * base URL before a ticket is made. The first missing member or refused address ends the work with
 * an error.
 */
#include "ai/video/detail/submission_replies.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/transport/safe_mapping.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace kavro::ai {
namespace {

// The id pointer of a native adapter's submit reply.
std::string_view native_id_pointer(const VideoAdapter& adapter) {
  // The view may point into adapter.config, so it must not outlive the adapter. Ids not named
  // here, such as "ark-video" or "luma-video", and a generic adapter without a config use "/id".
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

// The queue's own address of a member that must be a non-empty string.
Result<std::string> queue_member(const json::Value& reply, std::string_view name) {
  const json::Value* member = json::find_member(reply, name);
  // Absent, non-string and empty members are refused alike, and the error ends with the member's
  // name to show which one the reply lacked.
  if (member == nullptr || !member->is_string() || member->get_ref<const std::string&>().empty())
    return fail(std::string(kFalReplyMemberMissing) + std::string(name));
  return member->get<std::string>();
}

} // namespace

Result<VideoTicket> native_video_ticket(const VideoAdapter& adapter, const std::string& task_id) {
  auto urls = provider_task_url(adapter, task_id);
  if (!urls)
    return std::unexpected(std::move(urls.error()));
  // The result is read at the status address unless the mapping names an endpoint for it.
  std::string result_url = urls->status.href();
  if (adapter.config && adapter.config->result_endpoint) {
    std::string path = *adapter.config->result_endpoint;
    // The search resumes behind the inserted id, so an id that itself contains "{id}" cannot loop.
    // With id "a7", "/jobs/{id}/file" has its mark at 6, becomes "/jobs/a7/file", and the search
    // goes on from 8.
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
    // Keeps what follows the last slash: "v1/files/x1" becomes "x1". An id without a slash stays
    // as it is.
    if (const auto slash = task_id->rfind('/'); slash != std::string::npos)
      task_id->erase(0, slash + 1);
  }
  return native_video_ticket(adapter, *task_id);
}

Result<VideoTicket> openai_submission_ticket(const OpenAiVideoAdapter& adapter,
                                             const json::Value& reply) {
  const json::Value* id = json::find_member(reply, "id");
  if (id == nullptr || !id->is_string())
    return fail(kOpenAiTaskIdMissing);
  const std::string& task_id = id->get_ref<const std::string&>();
  auto status = openai_video_task_url(adapter, task_id);
  if (!status)
    return std::unexpected(std::move(status.error()));
  // The content address is the status address with "/content" appended, and no cancel address is
  // offered for these tasks.
  return VideoTicket{task_id, status->href(), status->href() + "/content", std::nullopt};
}

Result<VideoTicket> fal_submission_ticket(const FalKlingAdapter& adapter,
                                          const json::Value& reply) {
  auto request_id = queue_member(reply, "request_id");
  if (!request_id)
    return std::unexpected(std::move(request_id.error()));
  auto status_url = queue_member(reply, "status_url");
  if (!status_url)
    return std::unexpected(std::move(status_url.error()));
  auto response_url = queue_member(reply, "response_url");
  if (!response_url)
    return std::unexpected(std::move(response_url.error()));
  std::optional<std::string> cancel_url;
  // Cancelling is optional, so an absent or non-string member means no cancel address and does not
  // refuse the ticket.
  if (const json::Value* cancel = json::find_member(reply, "cancel_url");
      cancel != nullptr && cancel->is_string())
    cancel_url = cancel->get<std::string>();
  // The checks must come before the strings are moved into the ticket. One refused address rejects
  // the whole reply, so no ticket is made with only some of them accepted.
  for (const std::string* returned : {&*status_url, &*response_url}) {
    if (auto accepted = accept_returned_task_url(adapter.base_url, *returned); !accepted)
      return std::unexpected(std::move(accepted.error()));
  }
  if (cancel_url) {
    if (auto accepted = accept_returned_task_url(adapter.base_url, *cancel_url); !accepted)
      return std::unexpected(std::move(accepted.error()));
  }
  return VideoTicket{std::move(*request_id), std::move(*status_url), std::move(*response_url),
                     std::move(cancel_url)};
}

} // namespace kavro::ai
