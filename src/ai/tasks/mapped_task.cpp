/*
 * Reads the state of a provider's task, collects its finished image or audio, and cancels it, all
 * from the addresses in its ticket. A result arrives as raw bytes, as base64 inside the reply, or
 * as a link that is then downloaded; whichever way it came, its first bytes are checked before it
 * is returned. A cancel polls first, so that a finished task gets no cancel request. Nothing here
 * loops: repeating a poll until the task ends is left to the caller.
 */
#include "ai/tasks/mapped_task.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/tasks/task_transport.hpp"
#include "ai/transport/task_auth.hpp"
#include "core/http/header.hpp"
#include "core/json/writer.hpp"

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

bool is_generic(const VideoAdapter& adapter) {
  return adapter.adapter_id == "generic-video";
}

// Only the generic adapter's mapping can change this. fetch_async_task_result singles out "binary"
// and "base64"; any other value is handled as a link.
std::string_view result_type_of(const VideoAdapter& adapter) {
  if (!is_generic(adapter) || !adapter.config || !adapter.config->result_response_type)
    return "url";
  return *adapter.config->result_response_type;
}

// The body of a status or cancel call, when the mapping has a template for it.
Result<std::optional<json::Value>>
task_body(const VideoAdapter& adapter, const std::optional<json::Value> GenericVideoConfig::*member,
          std::string_view task_id) {
  // The member pointer selects the status or the cancel template. There are three outcomes: an
  // error when expansion fails, success holding nothing when there is no template, and success
  // holding the body.
  if (!adapter.config || !(adapter.config.value().*member))
    return std::optional<json::Value>();
  auto body = expand_task_template(*(adapter.config.value().*member), task_id, adapter.model);
  if (!body)
    return std::unexpected(body.error());
  return std::optional<json::Value>(std::move(*body));
}

asio::awaitable<Result<std::string>> download_async_media(const VideoAdapter& adapter,
                                                          url::Url link,
                                                          const TransportSettings& settings) {
  // Only the permissions are passed on, not the adapter, so the provider key is not handed over
  // for a host that the reply named.
  auto response = co_await fetch_ai_media(std::move(link), adapter.permissions(), settings);
  if (!response)
    co_return std::unexpected(response.error());
  if (response->status() < 200 || response->status() > 299)
    co_return fail(kAsyncMediaDownloadFailed);
  co_return co_await read_provider_response(*response, kAsyncMediaLimit);
}

} // namespace

std::string_view cancel_outcome_name(CancelOutcome outcome) {
  switch (outcome) {
  case CancelOutcome::Requested:
    return "Requested";
  case CancelOutcome::AlreadyCompleted:
    return "AlreadyCompleted";
  case CancelOutcome::Unsupported:
    // Leaves the switch for the shared return, which also answers for a value outside the
    // enumeration.
    break;
  }
  return "Unsupported";
}

Status check_async_media(std::string_view bytes, AsyncMediaKind kind) {
  if (kind == AsyncMediaKind::image) {
    // The full eight-byte PNG signature or the first three bytes of a JPEG are required, so other
    // picture formats such as GIF or WebP are refused.
    constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
    if (bytes.starts_with(png) || bytes.starts_with("\xff\xd8\xff"))
      return {};
    return fail(kAsyncImageNotPicture);
  }
  // Audio has no single signature to require, so this only turns away an empty body and a web page
  // sent in its place; "<!" catches a doctype in either letter case.
  if (bytes.empty() || bytes.starts_with("<!") || bytes.starts_with("<html"))
    return fail(kAsyncAudioInvalid);
  return {};
}

asio::awaitable<Result<TaskState>> poll_async_task(const VideoAdapter& adapter,
                                                   const VideoTicket& ticket,
                                                   const TransportSettings& settings) {
  auto target = url::Url::parse(ticket.status_url);
  if (!target)
    co_return fail(kTaskAddressInvalid);
  std::string method = "GET";
  if (is_generic(adapter)) {
    method = adapter.config ? adapter.config->status_method : "";
    // HTTP methods and header names follow the same token grammar, so the header check serves for
    // both. A generic adapter without a mapping has an empty method, which is no token and is
    // refused here too.
    if (!http::is_header_name(method))
      co_return fail(kPollMethodInvalid);
  }
  auto body = task_body(adapter, &GenericVideoConfig::status_body_template, ticket.provider_job_id);
  if (!body)
    co_return std::unexpected(body.error());
  auto response = co_await send_task_request(adapter, *target, method, *body,
                                             TaskAttachments::none(), settings);
  if (!response)
    co_return std::unexpected(response.error());
  auto reply = co_await read_task_response(*response, adapter, kTaskReplyLimit);
  if (!reply)
    co_return std::unexpected(reply.error());
  co_return map_task_status(adapter, *reply);
}

asio::awaitable<Result<std::string>> fetch_async_task_result(const VideoAdapter& adapter,
                                                             const VideoTicket& ticket,
                                                             AsyncMediaKind kind,
                                                             const TransportSettings& settings) {
  auto shape =
      build_result_request(adapter, {ticket.provider_job_id, ticket.status_url, ticket.result_url});
  if (!shape)
    co_return std::unexpected(shape.error());
  // When the adapter asks for no special result request, a plain GET without a body is used.
  const ResultRequest request = shape->value_or(ResultRequest{"GET", std::nullopt});
  auto target = url::Url::parse(ticket.result_url);
  if (!target)
    co_return fail(kMediaTaskUrlInvalid);
  auto response = co_await send_task_request(adapter, *target, request.method, request.body,
                                             TaskAttachments::none(), settings);
  if (!response)
    co_return std::unexpected(response.error());
  const std::string_view result_type = result_type_of(adapter);
  std::string media;
  if (result_type == "binary") {
    // The body is the media itself, so it is read under the media limit and no task state is taken
    // from it.
    auto body = co_await read_provider_response(*response, kAsyncMediaLimit);
    if (!body)
      co_return std::unexpected(body.error());
    media = std::move(*body);
  } else {
    // Base64 media travels inside the JSON reply, four characters for every three bytes, so that
    // reply is read under the inline limit instead of the ordinary one.
    const bool inline_result = result_type == "base64";
    auto reply = co_await read_task_response(
        *response, adapter, inline_result ? kInlineVideoReplyLimit : kTaskReplyLimit);
    if (!reply)
      co_return std::unexpected(reply.error());
    // With one address for both, this reply is also the status reply, so its state must be
    // Succeeded before a result is looked for. With separate addresses the state is not examined
    // here.
    if (ticket.result_url == ticket.status_url) {
      auto state = map_task_status(adapter, *reply);
      if (!state)
        co_return std::unexpected(state.error());
      if (*state != TaskState::Succeeded)
        co_return fail(kMediaTaskUnfinished);
    }
    if (inline_result) {
      auto bytes = decode_inline_video_result(adapter, *reply);
      if (!bytes)
        co_return std::unexpected(bytes.error());
      media.assign(bytes->begin(), bytes->end());
    } else {
      auto link = video_result_url(adapter, *reply, ticket.provider_job_id);
      if (!link)
        co_return std::unexpected(link.error());
      // The reply is done with before the download: only one body is held at a time.
      response = std::unexpected(Error(std::string()));
      auto downloaded = co_await download_async_media(adapter, std::move(*link), settings);
      if (!downloaded)
        co_return downloaded;
      media = std::move(*downloaded);
    }
  }
  // The common last step for all three result types: bytes of the wrong kind become an error,
  // never a returned result.
  if (auto checked = check_async_media(media, kind); !checked)
    co_return std::unexpected(checked.error());
  co_return media;
}

asio::awaitable<Result<CancelOutcome>> send_cancel_request(const VideoAdapter& adapter,
                                                           const VideoTicket& ticket,
                                                           std::string_view method,
                                                           const TransportSettings& settings) {
  // cancel_async_task has already handled a missing address; here it would become an empty text,
  // which does not parse as an absolute URL.
  auto target = url::Url::parse(ticket.cancel_url.value_or(""));
  if (!target)
    co_return fail(kCancelUrlInvalid);
  // The address comes from the ticket, so its origin is checked before apply_task_auth adds the
  // key to the request.
  if (auto origin = ensure_connection_origin(adapter, *target); !origin)
    co_return std::unexpected(origin.error());
  auto client = co_await build_ai_client(*target, adapter.permissions(), settings);
  if (!client)
    co_return std::unexpected(client.error());
  auto body = task_body(adapter, &GenericVideoConfig::cancel_body_template, ticket.provider_job_id);
  if (!body)
    co_return std::unexpected(body.error());
  http::Headers headers;
  http::RequestBody bytes = http::NoBody{};
  // The outer result is known to be good here; this tests the optional inside it. Without a
  // template the request carries neither a body nor a content type.
  if (*body) {
    headers.push_back({"Content-Type", "application/json"});
    bytes = json::write_compact_sorted(**body);
  }
  auto request = apply_task_auth(
      adapter.task_auth(),
      PreparedRequest::make(std::string(method), *target, std::move(headers), std::move(bytes)));
  if (!request.valid())
    co_return fail(kCancelUnconfirmed);
  auto response = co_await client->send_transfer(request);
  // A failed exchange may still have reached the provider, so the outcome is reported as
  // unconfirmed, not as a refusal.
  if (!response)
    co_return fail(kCancelUnconfirmed);
  // Requested means that the provider accepted the call, not that the task has stopped. The four
  // refusals listed count as an answer, Unsupported; any other status, such as 404 or 500, becomes
  // an error with its own text.
  switch (response->status()) {
  case 200:
  case 202:
  case 204:
    co_return CancelOutcome::Requested;
  case 400:
  case 405:
  case 409:
  case 501:
    co_return CancelOutcome::Unsupported;
  default:
    co_return fail(video_status_error_text(static_cast<std::uint16_t>(response->status())));
  }
}

asio::awaitable<Result<CancelOutcome>> cancel_async_task(const VideoAdapter& adapter,
                                                         const VideoTicket& ticket,
                                                         const TransportSettings& settings) {
  // Tested before the poll, so a ticket without a cancel address causes no network traffic.
  if (!ticket.cancel_url)
    co_return CancelOutcome::Unsupported;
  auto state = co_await poll_async_task(adapter, ticket, settings);
  // If the state cannot be read, no cancel is sent and the poll's error is returned.
  if (!state)
    co_return std::unexpected(state.error());
  // A failed task counts as completed as well. The task can still finish between this poll and the
  // cancel; a provider answering 409 then yields Unsupported.
  if (*state == TaskState::Succeeded || *state == TaskState::Failed)
    co_return CancelOutcome::AlreadyCompleted;
  // Native adapters cancel with DELETE; the generic one must name its method, checked here because
  // send_cancel_request uses it as given.
  std::string method = "DELETE";
  if (is_generic(adapter)) {
    method = adapter.config ? adapter.config->cancel_method : "";
    if (!http::is_header_name(method))
      co_return fail(kCancelMethodInvalid);
  }
  co_return co_await send_cancel_request(adapter, ticket, method, settings);
}

} // namespace kavro::ai
