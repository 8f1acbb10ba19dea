/*
 * Supplies the provider calls that an asynchronous media job runs, built on the video subsystem's
 * mapped tasks. The backend validates a mapping and builds five operations per job, which share
 * one MediaTaskJob. prepare_create must succeed before send_create, because it leaves the built
 * call there; the reply to the send becomes the ticket that poll, fetch and cancel work with.
 */
#include "ai/media/detail/generic_media_tasks.hpp"

#include "ai/tasks/adapters.hpp"
#include "ai/tasks/mapped_task.hpp"
#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/mapping_checks.hpp"
#include "ai/transport/multipart_form.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/http/header.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// The create call once it has been built, kept for the send.
struct PreparedCreate {
  url::Url address;
  std::string method;
  json::Value body;
};

// State shared by the five operations of one job. create stays empty until prepare_media_create
// has passed all its checks, and send_create_call refuses to run without it.
struct MediaTaskJob {
  VideoAdapter adapter;
  // Where the create call's files were authorised.
  std::shared_ptr<UploadRegistry> uploads;
  TransportSettings settings;
  std::string prompt;
  std::string aspect_ratio;
  std::optional<PreparedCreate> create;
};

// The body from the mapping's template, or the three values placed at their fields in turn.
Result<json::Value> create_body(const VideoAdapter& adapter, const GenericVideoConfig& mapping,
                                const std::string& prompt, const std::string& aspect_ratio) {
  // A template replaces the field placement completely: the mapping's model, prompt and ratio
  // fields are not read in that case.
  if (mapping.body_template) {
    TemplateVariables variables;
    variables["MODEL"] = adapter.model;
    variables["PROMPT"] = prompt;
    variables["ASPECT_RATIO"] = aspect_ratio;
    return expand_request_template(*mapping.body_template, variables);
  }
  json::Value body = json::Value::object();
  // The pairs hold pointers to strings owned by the mapping, the adapter and the caller, so
  // nothing is copied until a value is placed.
  const std::pair<const std::string*, const std::string*> fields[] = {
      {&mapping.model_field, &adapter.model},
      {&mapping.prompt_field, &prompt},
      {&mapping.ratio_field, &aspect_ratio}};
  for (const auto& [path, value] : fields) {
    if (auto placed = set_mapped_field(body, *path, *value); !placed)
      return std::unexpected(placed.error());
  }
  return body;
}

// Builds the whole create call without sending anything, so its errors appear before the job's
// record says submitting.
Result<PreparedCreate> prepare_create_call(const MediaTaskJob& job) {
  // Only the success matters here: it shows that the ratio is a known one, and the hint itself is
  // not used.
  if (auto hint = aspect_composition_hint(job.aspect_ratio); !hint)
    return std::unexpected(hint.error());
  if (!job.adapter.config)
    return fail(kAsyncImageMappingMissing);
  const GenericVideoConfig& mapping = *job.adapter.config;
  auto body = create_body(job.adapter, mapping, job.prompt, job.aspect_ratio);
  if (!body)
    return std::unexpected(body.error());
  std::string method = mapping.create_method.value_or("POST");
  // HTTP methods and header names share the same token grammar, so this check fits both; a method
  // with a space in it, such as "PO ST", is refused.
  if (!http::is_header_name(method))
    return fail(kCreateMethodInvalid);
  auto address = resolve_task_url(job.adapter, mapping.submit_endpoint);
  if (!address)
    return std::unexpected(address.error());
  return PreparedCreate{std::move(*address), std::move(method), std::move(*body)};
}

// Takes the shared pointer by value, as the other coroutines here do, so the state lives as long
// as the call even if the operations are dropped meanwhile.
asio::awaitable<Status> prepare_media_create(std::shared_ptr<MediaTaskJob> job) {
  auto create = prepare_create_call(*job);
  if (!create)
    co_return std::unexpected(create.error());
  const GenericVideoConfig& mapping = *job->adapter.config;
  if (!mapping.file_fields.empty()) {
    // A chosen file that has expired or changed would refuse the form only after the record says
    // SUBMITTING, blocking the scene though nothing was sent: the form is built once here, its
    // files opened and checked, and dropped unread; the send builds it again.
    auto form = co_await build_multipart_form(mapping.file_fields, job->adapter.settings,
                                              create->body, *job->uploads);
    if (!form)
      co_return std::unexpected(form.error());
  }
  // Stored last, so a failed form check leaves no call that could be sent.
  job->create = std::move(*create);
  co_return Status{};
}

// The handle of an accepted task: its status, result and cancel addresses on the connection.
Result<VideoTicket> ticket_of_reply(const VideoAdapter& adapter, const json::Value& reply) {
  // The config is present here, since a create call exists only if prepare_create_call found one.
  const GenericVideoConfig& mapping = *adapter.config;
  auto found = resolve_mapping_path(reply, mapping.id_pointer);
  if (!found)
    return std::unexpected(found.error());
  // A null pointer means the path led to nothing. The id must be a JSON string: "123" is accepted,
  // the number 123 is not.
  if (*found == nullptr || !(*found)->is_string())
    return fail(kCreateReplyWithoutTaskId);
  const std::string task_id = (*found)->get<std::string>();
  auto urls = provider_task_url(adapter, task_id);
  if (!urls)
    return std::unexpected(urls.error());
  // Without a result endpoint in the mapping, the result is read from the status address.
  std::string result_address = urls->status.href();
  if (mapping.result_endpoint) {
    auto result = resolve_task_url(adapter, with_task_id(*mapping.result_endpoint, task_id));
    if (!result)
      return std::unexpected(result.error());
    result_address = result->href();
  }
  return VideoTicket{.provider_job_id = task_id,
                     .status_url = urls->status.href(),
                     .result_url = std::move(result_address),
                     .cancel_url =
                         urls->cancel ? std::optional(urls->cancel->href()) : std::nullopt};
}

asio::awaitable<Result<VideoTicket>> send_create_call(std::shared_ptr<MediaTaskJob> job) {
  if (!job->create)
    co_return fail(kAsyncImageMappingMissing);
  const PreparedCreate& create = *job->create;
  // The reference into job->create stays valid across the wait because this coroutine holds its
  // own share of the job.
  auto reply = co_await send_task_json(job->adapter, create.address, create.method, create.body,
                                       TaskAttachments::files(*job->uploads), job->settings);
  if (!reply)
    co_return std::unexpected(reply.error());
  co_return ticket_of_reply(job->adapter, *reply);
}

// The ticket is taken by value, so the poll does not depend on the caller's copy while it is
// suspended.
asio::awaitable<Result<AsyncTaskProgress>> poll_media_task(std::shared_ptr<MediaTaskJob> job,
                                                           VideoTicket ticket) {
  auto state = co_await poll_async_task(job->adapter, ticket, job->settings);
  if (!state)
    co_return std::unexpected(state.error());
  // Pending and running both become pending, which makes the job's loop wait one interval and ask
  // again.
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

asio::awaitable<Result<std::string>> fetch_media_result(std::shared_ptr<MediaTaskJob> job,
                                                        VideoTicket ticket, MediaKind kind) {
  co_return co_await fetch_async_task_result(
      job->adapter, ticket,
      kind == MediaKind::audio ? AsyncMediaKind::audio : AsyncMediaKind::image, job->settings);
}

asio::awaitable<Result<bool>> cancel_media_task(std::shared_ptr<MediaTaskJob> job,
                                                VideoTicket ticket) {
  auto outcome = co_await cancel_async_task(job->adapter, ticket, job->settings);
  if (!outcome)
    co_return std::unexpected(outcome.error());
  // An outcome other than Requested is false rather than an error, and the job then reports the
  // cancel as unconfirmed.
  co_return *outcome == CancelOutcome::Requested;
}

Result<AsyncTaskOperations> media_task_operations(const AsyncImageJob& job,
                                                  const GenericVideoConfig& mapping,
                                                  std::shared_ptr<UploadRegistry> uploads,
                                                  const TransportSettings& settings) {
  // The caller has refused a connection without `imageModel`.
  auto adapter =
      build_video_adapter(job.connection.base_url, job.api_key,
                          job.connection.image_model.value_or(""), "generic-video", mapping);
  if (!adapter)
    return std::unexpected(adapter.error());
  // Prompt, ratio and settings are copied because the job and the settings arrive as references,
  // while the operations live on after this function returns.
  auto state = std::make_shared<MediaTaskJob>(MediaTaskJob{
      .adapter = apply_adapter_settings(std::move(*adapter), job.connection.model_metadata),
      .uploads = std::move(uploads),
      .settings = settings,
      .prompt = job.prompt,
      .aspect_ratio = job.aspect_ratio,
      .create = std::nullopt});
  AsyncTaskOperations operations;
  // Each closure holds a share of the same state, which is how the call built by prepare_create
  // reaches send_create.
  operations.prepare_create = [state] { return prepare_media_create(state); };
  operations.send_create = [state] { return send_create_call(state); };
  operations.poll = [state](const VideoTicket& ticket) { return poll_media_task(state, ticket); };
  operations.fetch = [state](const VideoTicket& ticket, MediaKind kind) {
    return fetch_media_result(state, ticket, kind);
  };
  operations.cancel = [state](const VideoTicket& ticket) {
    return cancel_media_task(state, ticket);
  };
  return operations;
}

} // namespace

AsyncTaskBackend generic_media_task_backend(std::shared_ptr<UploadRegistry> uploads,
                                            TransportSettings settings) {
  AsyncTaskBackend backend;
  backend.validate_config = [](const GenericVideoConfig& mapping) {
    return validate_generic_video_config(mapping);
  };
  // The closure keeps its own share of the uploads and a copy of the settings, and passes copies
  // on, so build can be called more than once.
  backend.build = [uploads = std::move(uploads), settings](const AsyncImageJob& job,
                                                           const GenericVideoConfig& mapping) {
    return media_task_operations(job, mapping, uploads, settings);
  };
  return backend;
}

} // namespace kavro::ai
