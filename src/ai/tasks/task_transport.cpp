/*
 * Sends one keyed task request and reads its JSON reply. The target's origin is checked first,
 * then a client is built, the body is encoded as a form or as JSON, and authentication is applied
 * before anything is sent. Sending and reading are separate steps, so a caller can choose its own
 * size limit for the reply; send_task_json joins them with the standard one. Transport failures
 * and refused statuses become fixed sentences.
 */
#include "ai/tasks/task_transport.hpp"

#include "ai/tasks/task_addresses.hpp"
#include "ai/transport/multipart_form.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "ai/transport/task_auth.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"

#include <optional>

namespace kavro::ai {

namespace asio = boost::asio;

namespace {

// Services often send an error member even on success, so null, false and "" count as no error.
// Any other value counts, including 0 and an empty object.
bool reports_error(const json::Value& value) {
  if (value.is_null())
    return false;
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_string())
    return !value.get_ref<const std::string&>().empty();
  return true;
}

} // namespace

asio::awaitable<Result<http::Response>>
send_task_request(const VideoAdapter& adapter, const url::Url& target, std::string_view method,
                  const std::optional<json::Value>& body, TaskAttachments attachments,
                  const TransportSettings& settings, bool* request_left) {
  // Stands before the client is built and the key is applied, so a foreign address ends the call
  // with nothing sent.
  if (auto origin = ensure_connection_origin(adapter, target); !origin)
    co_return std::unexpected(origin.error());
  auto client = co_await build_ai_client(target, adapter.permissions(), settings);
  if (!client)
    co_return std::unexpected(client.error());
  http::RequestBody bytes = http::NoBody{};
  std::optional<std::string> form_type;
  // A form needs both a registry and file fields in the mapping. If either is missing, the body
  // goes out as JSON, or the request has none.
  if (attachments.registry() && adapter.config && !adapter.config->file_fields.empty()) {
    // The files the user chose for this connection, named by the settings' "uploadTokens", with
    // the body's members as text parts.
    auto form = co_await build_multipart_form(adapter.config->file_fields, adapter.settings,
                                              body.value_or(json::Value::object()),
                                              *attachments.registry());
    if (!form)
      co_return std::unexpected(form.error());
    form_type = std::move(form->content_type);
    bytes = std::move(form->body);
  } else if (body) {
    // Free-form bodies go out with their keys in byte order, the same bytes in every run.
    bytes = json::write_compact_sorted(*body);
  }
  auto request = apply_task_auth(
      adapter.task_auth(),
      PreparedRequest::make(std::string(method), target, http::Headers{}, std::move(bytes)));
  // The request is rebuilt with a new header list. For a form, each existing Content-Type is
  // dropped whatever its case, since a second one without the right boundary would make the parts
  // unreadable. A JSON body keeps a type that is already set and gets "application/json" only when
  // there is none.
  if (form_type || (body && !http::find_header(request.headers(), "Content-Type"))) {
    // A form brings its own content type and boundary, whatever the mapping's headers say.
    http::Headers headers;
    for (const auto& header : request.headers()) {
      if (!form_type || ascii_lowered(header.name) != "content-type")
        headers.push_back(header);
    }
    headers.push_back({"Content-Type", form_type.value_or("application/json")});
    request =
        PreparedRequest::make(request.method(), request.url(), std::move(headers), request.body());
  }
  if (!request.valid())
    co_return fail(kTaskRequestUnconfirmed);
  // Set before the send is awaited, so it stays true when the send fails. An invalid request
  // returns the same message with the flag untouched, and the flag is how a caller can tell the
  // two apart.
  if (request_left != nullptr)
    *request_left = true;
  auto response = co_await client->send_transfer(request);
  if (!response)
    co_return fail(kTaskRequestUnconfirmed);
  const int status = response->status();
  // Only 2xx counts as success, so a 304 that arrives here is an error too. The provider's body is
  // not read on this path.
  if (status < 200 || status > 299)
    co_return fail(video_status_error_text(static_cast<std::uint16_t>(status)));
  co_return std::move(*response);
}

// The response is held by reference and must stay alive until the coroutine ends.
asio::awaitable<Result<json::Value>>
read_task_response(http::Response& response, const VideoAdapter& adapter, std::uint64_t limit) {
  const std::string content_type = http::printable_header(response.headers(), "Content-Type");
  auto body = co_await read_provider_response(response, limit);
  if (!body)
    co_return std::unexpected(body.error());
  auto value = parse_ai_json_body(content_type, *body);
  if (!value)
    co_return value;
  if (adapter.config && adapter.config->error_pointer) {
    auto found = resolve_mapping_path(*value, *adapter.config->error_pointer);
    if (!found)
      co_return std::unexpected(found.error());
    // An error pointer that finds nothing is no error; a pointer that cannot be resolved fails the
    // call.
    if (*found && reports_error(**found))
      co_return fail(kTaskUpstreamError);
  }
  co_return value;
}

asio::awaitable<Result<json::Value>>
send_task_json(const VideoAdapter& adapter, const url::Url& target, std::string_view method,
               const std::optional<json::Value>& body, TaskAttachments attachments,
               const TransportSettings& settings, bool* request_left) {
  auto response = co_await send_task_request(adapter, target, method, body, attachments, settings,
                                             request_left);
  if (!response)
    co_return std::unexpected(response.error());
  co_return co_await read_task_response(*response, adapter, kTaskReplyLimit);
}

std::string video_status_error_text(std::uint16_t status) {
  switch (status) {
  case 400:
  case 422:
    return "视频请求参数不兼容或任务生成失败";
  case 401:
  case 403:
    return "视频 API Key 无效或无权限";
  case 402:
  case 429:
    return "视频服务余额、配额或调用频率受限";
  case 404:
    return "视频模型或任务不存在";
  default:
    // Only the number is passed on: status 500 yields a sentence containing "HTTP 500".
    return "视频服务请求失败（HTTP " + std::to_string(status) +
           "）；供应商响应已隐藏，避免泄露凭据";
  }
}

} // namespace kavro::ai
