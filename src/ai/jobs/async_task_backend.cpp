/*
 * Speaks an asynchronous image or audio task to a provider through the connection's configured
 * field mapping. build_operations makes an adapter for the job and puts it with the prompt, model,
 * ratio and settings into one MediaTaskCalls, which the five operations share. prepare_create must
 * succeed first, since it fills in the address, method and body that send_create sends;
 * send_create answers the ticket that poll, fetch and cancel take. Requests go through the video
 * subsystem's transport, and this code saves no record itself.
 */
#include "ai/jobs/async_task_backend.hpp"

#include "ai/transport/safe_mapping.hpp"
#include "ai/video/adapters.hpp"
#include "ai/video/mapped_task.hpp"
#include "ai/video/mapping_checks.hpp"
#include "ai/video/task_addresses.hpp"
#include "ai/video/task_transport.hpp"

#include <memory>
#include <optional>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// The create call as prepared before the SUBMITTING record is saved, and everything the later
// calls of the job share. Owned by the job's operations.
struct MediaTaskCalls {
  VideoAdapter adapter;
  TransportSettings settings;
  std::string model;
  std::string prompt;
  std::string aspect_ratio;
  std::optional<url::Url> create_target;
  std::string create_method;
  json::Value create_body;
};

// Replaces each {id} and resumes the search behind the inserted text, so an id that itself
// contains {id} cannot cause a loop. With task a1, /tasks/{id}/file is replaced at position 7, the
// search goes on at 9, and the result is /tasks/a1/file.
std::string result_path_of_task(std::string_view path, std::string_view task_id) {
  std::string joined(path);
  for (auto at = joined.find("{id}"); at != std::string::npos;
       at = joined.find("{id}", at + task_id.size()))
    joined.replace(at, 4, task_id);
  return joined;
}

// Everything of the create call that needs no network: the ratio, the body, the method and the
// address. A failure here happens before anything is recorded or sent.
Status prepare_create_call(MediaTaskCalls& calls) {
  // Only the check counts: the hint itself is dropped, and a ratio it refuses ends the
  // preparation.
  if (auto hint = aspect_composition_hint(calls.aspect_ratio); !hint)
    return std::unexpected(std::move(hint.error()));
  if (!calls.adapter.config)
    return fail(std::string(kAsyncImageMappingMissing));
  const GenericVideoConfig& mapping = *calls.adapter.config;
  // A template supplies the whole body and the single-field mappings are not consulted; without
  // one the body grows from an empty object by model, prompt and ratio.
  if (mapping.body_template) {
    const TemplateVariables variables = {
        {"MODEL", calls.model}, {"PROMPT", calls.prompt}, {"ASPECT_RATIO", calls.aspect_ratio}};
    auto body = expand_request_template(*mapping.body_template, variables);
    if (!body)
      return std::unexpected(std::move(body.error()));
    calls.create_body = std::move(*body);
  } else {
    calls.create_body = json::Value::object();
    if (auto set = set_mapped_field(calls.create_body, mapping.model_field, calls.model); !set)
      return set;
    if (auto set = set_mapped_field(calls.create_body, mapping.prompt_field, calls.prompt); !set)
      return set;
    if (auto set = set_mapped_field(calls.create_body, mapping.ratio_field, calls.aspect_ratio);
        !set)
      return set;
  }
  calls.create_method = mapping.create_method.value_or("POST");
  if (!http::is_header_name(calls.create_method))
    return fail(std::string(kSubmitMethodInvalid));
  auto target = resolve_task_url(calls.adapter, mapping.submit_endpoint);
  if (!target)
    return std::unexpected(std::move(target.error()));
  // Set last, so a first preparation that fails leaves create_target empty and send_create_call
  // refuses to send.
  calls.create_target = std::move(*target);
  return {};
}

// Takes the shared pointer by value, which keeps the calls alive across suspensions even if the
// operations are dropped meanwhile.
asio::awaitable<Result<VideoTicket>> send_create_call(std::shared_ptr<MediaTaskCalls> calls) {
  if (!calls->create_target || !calls->adapter.config)
    co_return fail(std::string(kAsyncImageMappingMissing));
  const std::optional<json::Value> body(calls->create_body);
  auto reply = co_await send_task_json(calls->adapter, *calls->create_target, calls->create_method,
                                       body, TaskAttachments::files, calls->settings);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  const GenericVideoConfig& mapping = *calls->adapter.config;
  auto found = resolve_mapping_path(*reply, mapping.id_pointer);
  if (!found)
    co_return std::unexpected(std::move(found.error()));
  // Only a string counts as an id; a number or a missing field is an error, although the provider
  // has already answered the create call.
  if (*found == nullptr || !(*found)->is_string())
    co_return fail(std::string(kImageSubmitWithoutTaskId));
  const std::string task_id = (*found)->get<std::string>();
  auto urls = provider_task_url(calls->adapter, task_id);
  if (!urls)
    co_return std::unexpected(std::move(urls.error()));
  // Without a result endpoint in the mapping, the result is read from the status address.
  std::string result_url = urls->status.href();
  if (mapping.result_endpoint) {
    auto result =
        resolve_task_url(calls->adapter, result_path_of_task(*mapping.result_endpoint, task_id));
    if (!result)
      co_return std::unexpected(std::move(result.error()));
    result_url = result->href();
  }
  VideoTicket ticket{.provider_job_id = task_id,
                     .status_url = urls->status.href(),
                     .result_url = std::move(result_url),
                     .cancel_url = std::nullopt};
  if (urls->cancel)
    ticket.cancel_url = urls->cancel->href();
  co_return ticket;
}

// Pending and running are one state to the caller: both leave the switch and answer pending. The
// ticket is a copy because the lambda that calls this has only a reference, which need not survive
// a suspension.
asio::awaitable<Result<AsyncTaskProgress>> poll_task(std::shared_ptr<MediaTaskCalls> calls,
                                                     VideoTicket ticket) {
  auto state = co_await poll_async_task(calls->adapter, ticket, calls->settings);
  if (!state)
    co_return std::unexpected(std::move(state.error()));
  switch (*state) {
  case TaskState::Succeeded:
    co_return AsyncTaskProgress::succeeded;
  case TaskState::Failed:
    co_return AsyncTaskProgress::failed;
  case TaskState::Pending:
  case TaskState::Running:
    break;
  }
  co_return AsyncTaskProgress::pending;
}

asio::awaitable<Result<std::string>> fetch_task(std::shared_ptr<MediaTaskCalls> calls,
                                                VideoTicket ticket, MediaKind kind) {
  co_return co_await fetch_async_task_result(
      calls->adapter, ticket,
      kind == MediaKind::audio ? AsyncMediaKind::audio : AsyncMediaKind::image, calls->settings);
}

// True only for the outcome Requested; any other outcome answers false and is not an error.
asio::awaitable<Result<bool>> cancel_task(std::shared_ptr<MediaTaskCalls> calls,
                                          VideoTicket ticket) {
  auto outcome = co_await cancel_async_task(calls->adapter, ticket, calls->settings);
  if (!outcome)
    co_return std::unexpected(std::move(outcome.error()));
  co_return *outcome == CancelOutcome::Requested;
}

// An unset image model becomes an empty text. The adapter is built under the protocol name
// generic-video and then adjusted from the connection's model metadata; if building it fails, no
// operations are returned.
Result<AsyncTaskOperations> build_operations(const AsyncImageJob& job,
                                             const GenericVideoConfig& mapping,
                                             const TransportSettings& settings) {
  const std::string model = job.connection.image_model.value_or("");
  auto adapter =
      build_video_adapter(job.connection.base_url, job.api_key, model, "generic-video", mapping);
  if (!adapter)
    return std::unexpected(std::move(adapter.error()));
  auto calls = std::make_shared<MediaTaskCalls>(MediaTaskCalls{
      .adapter = apply_adapter_settings(std::move(*adapter), job.connection.model_metadata),
      .settings = settings,
      .model = model,
      .prompt = job.prompt,
      .aspect_ratio = job.aspect_ratio,
      .create_target = std::nullopt,
      .create_method = {},
      .create_body = json::Value::object()});
  AsyncTaskOperations operations;
  operations.prepare_create = [calls] { return prepare_create_call(*calls); };
  operations.send_create = [calls] { return send_create_call(calls); };
  operations.poll = [calls](const VideoTicket& ticket) { return poll_task(calls, ticket); };
  operations.fetch = [calls](const VideoTicket& ticket, MediaKind kind) {
    return fetch_task(calls, ticket, kind);
  };
  operations.cancel = [calls](const VideoTicket& ticket) { return cancel_task(calls, ticket); };
  return operations;
}

} // namespace

AsyncTaskBackend generic_media_task_backend(TransportSettings settings) {
  AsyncTaskBackend backend;
  backend.validate_config = [](const GenericVideoConfig& config) {
    return validate_generic_video_config(config);
  };
  // The settings live in the closure and are copied into the calls of each job, so jobs do not
  // share them.
  backend.build = [settings = std::move(settings)](const AsyncImageJob& job,
                                                   const GenericVideoConfig& mapping) {
    return build_operations(job, mapping, settings);
  };
  return backend;
}

} // namespace kavro::ai
