/*
 * Starts one video task on whichever backend the variant holds and answers with a ticket plus the
 * flag telling whether a request may have left. Each backend path runs in the same order: build
 * and check everything locally, send once, then turn the reply into a ticket. Failures of the
 * local steps report the flag as false; once sending has begun, a failure no longer proves that
 * nothing was charged. The synchronous backend differs in that its call returns only when the
 * video is stored, so its ticket is made here instead of being read from a reply.
 */
#include "ai/video/video_submit.hpp"

#include "ai/records/http_mapping.hpp"
#include "ai/studio/service_environment.hpp"
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/http_mapping_call.hpp"
#include "ai/transport/mapping_media.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "ai/video/detail/result_download.hpp"
#include "ai/video/detail/submit_requests.hpp"
#include "core/http/header.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/uuid.hpp"
#include "shell/path_policy.hpp"

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFalKeyPrefix = "Key ";

// For failures before the send only. Using it after a request may have gone out would tell the
// caller that nothing can have been charged, and so open the way to a second paid task.
VideoSubmission refused_before_sending(Error error) {
  return {std::unexpected(std::move(error)), false};
}

asio::awaitable<VideoSubmission> submit_native(const VideoAdapter& adapter, std::string_view prompt,
                                               std::string_view aspect_ratio,
                                               std::uint32_t duration,
                                               const VideoCallContext& context) {
  auto request = build_video_submit_request(adapter, prompt, aspect_ratio, duration);
  if (!request)
    co_return refused_before_sending(std::move(request.error()));
  auto method = native_create_method(adapter);
  if (!method)
    co_return refused_before_sending(std::move(method.error()));
  auto target = resolve_task_url(adapter, request->path);
  if (!target)
    co_return refused_before_sending(std::move(target.error()));
  // `send_task_json` reports through this pointer whether the request went out, so a failure
  // inside it can still be told apart: the flag stays false if it gave up before sending. The
  // other backends have no such report and treat every failed send as possibly charged.
  bool left = false;
  auto reply =
      co_await send_task_json(adapter, *target, *method, request->body,
                              TaskAttachments::files(context.uploads), context.transport, &left);
  if (!reply)
    co_return VideoSubmission{std::unexpected(std::move(reply.error())), left};
  // The flag is true even when the reply yields no ticket: the provider has answered, so a task
  // may exist without a known id.
  co_return VideoSubmission{native_submission_ticket(adapter, *reply), true};
}

asio::awaitable<VideoSubmission> submit_openai(const OpenAiVideoAdapter& adapter,
                                               std::string_view prompt,
                                               std::string_view aspect_ratio,
                                               std::uint32_t duration,
                                               const VideoCallContext& context) {
  auto form = build_openai_video_request(adapter.model, prompt, aspect_ratio, duration);
  if (!form)
    co_return refused_before_sending(std::move(form.error()));
  // No task id is passed because none exists yet; this is the address for creating a task.
  auto target = openai_video_task_url(adapter, std::nullopt);
  if (!target)
    co_return refused_before_sending(std::move(target.error()));
  auto client = co_await build_ai_client(*target, adapter.permissions(), context.transport);
  if (!client)
    co_return refused_before_sending(std::move(client.error()));
  // The boundary in the header must be the one the body was built with, or the provider cannot
  // split the form into its parts; both therefore come from the same `form`.
  auto request =
      PreparedRequest::make("POST", *target,
                            {{"Authorization", "Bearer " + adapter.api_key.text()},
                             {"Content-Type", "multipart/form-data; boundary=" + form->boundary}},
                            std::move(form->body));
  if (!request.valid())
    co_return refused_before_sending(Error(std::string(kOpenAiSubmitUnconfirmed)));
  // From here on the flag is true on every path. A lost connection does not show whether the
  // provider had already accepted the task, and an error status or an unreadable body is reported
  // just as cautiously.
  auto response = co_await client->send_transfer(request);
  if (!response)
    co_return VideoSubmission{fail(kOpenAiSubmitUnconfirmed), true};
  auto reply = co_await read_video_json_reply(std::move(*response));
  if (!reply)
    co_return VideoSubmission{std::unexpected(std::move(reply.error())), true};
  co_return VideoSubmission{openai_submission_ticket(adapter, *reply), true};
}

asio::awaitable<VideoSubmission> submit_fal(const FalKlingAdapter& adapter, std::string_view prompt,
                                            std::string_view aspect_ratio, std::uint32_t duration,
                                            const VideoCallContext& context) {
  auto body = build_fal_kling_request(prompt, aspect_ratio, duration);
  if (!body)
    co_return refused_before_sending(std::move(body.error()));
  std::string queue = adapter.base_url.href();
  // Strips all trailing slashes so that exactly one separates base and model: a base ending in
  // "/", in "//" or in none gives the same address. The joined text is then parsed again, since it
  // is a new URL.
  while (queue.ends_with('/'))
    queue.pop_back();
  queue += '/';
  queue += kFalKlingModel;
  auto target = url::Url::parse(queue);
  if (!target)
    co_return refused_before_sending(Error(std::string(kFalQueueUrlInvalid)));
  auto client = co_await build_ai_client(*target, adapter.permissions(), context.transport);
  if (!client)
    co_return refused_before_sending(std::move(client.error()));
  auto request =
      PreparedRequest::make("POST", *target,
                            {{"Authorization", std::string(kFalKeyPrefix) + adapter.api_key.text()},
                             {"Content-Type", "application/json"}},
                            json::write_compact_sorted(*body));
  if (!request.valid())
    co_return refused_before_sending(Error(std::string(kFalSubmitUnconfirmed)));
  // Sent once and not repeated on failure; the error text is fixed, because the transport's own
  // error would not settle whether the task was queued.
  auto response = co_await client->send_transfer(request);
  if (!response)
    co_return VideoSubmission{fail(kFalSubmitUnconfirmed), true};
  auto reply = co_await read_queue_json_reply(std::move(*response));
  if (!reply)
    co_return VideoSubmission{std::unexpected(std::move(reply.error())), true};
  co_return VideoSubmission{fal_submission_ticket(adapter, *reply), true};
}

// Whether the connection's mapping can ever give a video. Checked before the call: an answer
// that can never be used must not be paid for.
Status check_sync_video_mapping(const ProviderProfile& profile) {
  const json::Value& metadata = profile.model_metadata;
  const json::Value* member =
      metadata.is_object() ? json::find_member(metadata, "genericHttp") : nullptr;
  if (member == nullptr)
    return fail(kMappingMissing);
  auto mapping = http_mapping_from_value(*member);
  if (!mapping)
    return fail(kMappingShapeInvalid);
  // A mapping without a response type counts as "text" and is refused here, since only "url",
  // "base64" and "binary" can lead to a video file.
  const std::string type = mapping->response_type.value_or("text");
  if (type != "url" && type != "base64" && type != "binary")
    return ai_fail(kVideoResponseTypeInvalid);
  return {};
}

asio::awaitable<VideoSubmission> submit_sync(const CustomHttpJsonBackend& backend,
                                             std::string_view prompt, std::string_view aspect_ratio,
                                             const VideoCallContext& context) {
  // The id is made locally and ties everything together: it names the result file and is the
  // ticket's task id, so the stored video can be found again from the ticket alone.
  const std::string task_id = Uuid::new_v4().to_string();
  auto target = sync_video_result_path(task_id, context.root_slot);
  if (!target)
    co_return refused_before_sending(std::move(target.error()));
  auto hint = aspect_composition_hint(aspect_ratio);
  if (!hint)
    co_return refused_before_sending(std::move(hint.error()));
  // The mapping call below takes no aspect ratio, so the wanted format reaches the provider only
  // as this text at the end of the prompt.
  std::string composed(prompt);
  composed += "\n\nComposition: ";
  composed += *hint;
  const ProviderProfile& profile = backend.profile;
  if (!profile.video_model)
    co_return refused_before_sending(Error(std::string(kSyncVideoModelMissing)));
  // This must stay ahead of the mapping call, the step that may cost money; the checks above it
  // are local too, so all of them can refuse with the flag false.
  if (auto usable = check_sync_video_mapping(profile); !usable)
    co_return refused_before_sending(std::move(usable.error()));
  const DownloadVideoResult download =
      anonymous_video_downloader(context.transport, context.video_targets);
  auto stored = co_await run_http_mapping_video(
      profile, backend.api_key.text(), *profile.video_model, composed, *target, download,
      context.uploads, context.video_targets, context.transport);
  // The mapping call covers sending, reading and storing the video, and its error does not say
  // which of them failed, so each failure counts as possibly charged.
  if (!stored)
    co_return VideoSubmission{std::unexpected(std::move(stored.error())), true};
  const std::string address = std::string(kSyncTicketScheme) + task_id;
  co_return VideoSubmission{VideoTicket{task_id, address, address, std::nullopt}, true};
}

asio::awaitable<Result<json::Value>> read_json_reply(http::Response response,
                                                     std::string_view incompatible) {
  // Statuses 200 to 299 pass; a redirect such as 302 is an error like 404, and the body is not
  // read in either case.
  const int status = response.status();
  if (status < 200 || status > 299)
    co_return fail(video_status_error_text(static_cast<std::uint16_t>(status)));
  auto body = co_await read_provider_response(response, kTaskReplyLimit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  // The parser's own error is dropped for the caller's `incompatible` text, the one point in which
  // the two public readers differ.
  auto value = json::parse(*body);
  if (!value)
    co_return fail(incompatible);
  co_return std::move(*value);
}

} // namespace

VideoCallContext video_calls_of(const AiServiceEnvironment& environment,
                                TransportSettings transport) {
  // The context holds references to the root slot, uploads and video locks, so these must exist
  // and outlive every call made with it; only the transport settings are moved in.
  return {*environment.root_slot, std::move(transport), *environment.uploads,
          environment.locks->video_targets};
}

Result<std::string> native_create_method(const VideoAdapter& adapter) {
  std::string method = "POST";
  if (adapter.config && adapter.config->create_method)
    method = *adapter.config->create_method;
  // A configured method goes into the request as it stands, so it is checked first. HTTP methods
  // and header names share the same token grammar: "PUT" passes, while an empty text or "PO ST"
  // does not.
  if (!http::is_header_name(method))
    return fail(kSubmitMethodInvalid);
  return method;
}

asio::awaitable<VideoSubmission> submit_video_task_reporting(const VideoBackend& backend,
                                                             std::string_view prompt,
                                                             std::string_view aspect_ratio,
                                                             std::uint32_t duration_seconds,
                                                             const VideoCallContext& context) {
  if (const auto* native = std::get_if<VideoAdapter>(&backend))
    co_return co_await submit_native(*native, prompt, aspect_ratio, duration_seconds, context);
  if (const auto* openai = std::get_if<OpenAiVideoAdapter>(&backend))
    co_return co_await submit_openai(*openai, prompt, aspect_ratio, duration_seconds, context);
  if (const auto* fal = std::get_if<FalKlingAdapter>(&backend))
    co_return co_await submit_fal(*fal, prompt, aspect_ratio, duration_seconds, context);
  // The last alternative is taken without a test. A further backend kind added to the variant
  // needs its own branch above, or `std::get` throws here. The duration is not handed on, as the
  // synchronous path has no use for it.
  co_return co_await submit_sync(std::get<CustomHttpJsonBackend>(backend), prompt, aspect_ratio,
                                 context);
}

asio::awaitable<Result<VideoTicket>> submit_video_task(const VideoBackend& backend,
                                                       std::string_view prompt,
                                                       std::string_view aspect_ratio,
                                                       std::uint32_t duration_seconds,
                                                       const VideoCallContext& context) {
  auto submission = co_await submit_video_task_reporting(backend, prompt, aspect_ratio,
                                                         duration_seconds, context);
  // Drops the flag, so a caller that must decide whether a new paid attempt is allowed needs the
  // reporting form instead.
  co_return std::move(submission.ticket);
}

asio::awaitable<Result<json::Value>> read_video_json_reply(http::Response response) {
  co_return co_await read_json_reply(std::move(response), kVideoReplyIncompatible);
}

asio::awaitable<Result<json::Value>> read_queue_json_reply(http::Response response) {
  co_return co_await read_json_reply(std::move(response), kQueueReplyIncompatible);
}

Result<std::filesystem::path> sync_video_result_path(std::string_view task_id,
                                                     const shell::RuntimeRootSlot& root_slot) {
  // The id becomes a file name, so it has to be a UUID before any path is built; a text with
  // separators or ".." is refused and no folder is created for it.
  if (!Uuid::parse(task_id))
    return fail(kSyncVideoIdentityInvalid);
  auto folder = shell::ensure_runtime_dir(kSyncVideoFolder, root_slot);
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  return *folder / (std::string(task_id) + ".mp4");
}

} // namespace kavro::ai
