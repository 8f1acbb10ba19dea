/*
 * Turns a connection's stored mapping and the values of one generation into a single HTTP request,
 * sends it and picks the answer out of the reply. Everything is checked and expanded before
 * sending, and the first failure ends the call. Calls with upload files go through a client built
 * here and a multipart body, while the others go through the shared send function. The text entry
 * point runs the request, reads the body within a limit and hands both to the extraction, which
 * needs no network.
 */
#include "ai/transport/http_mapping_call.hpp"

#include "ai/transport/detail/mapping_validation.hpp"
#include "ai/transport/multipart_form.hpp"
#include "ai/transport/policy.hpp"
#include "ai/transport/safe_mapping.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"
#include "core/text/base64.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {

namespace {

namespace asio = boost::asio;

constexpr std::size_t max_query_key_bytes = 80;

// The names a mapping's templates can refer to. The key is among them, so a mapping can place it
// in a query value, a header or the body even when its auth style adds nothing.
TemplateVariables mapping_variables(std::string_view model, std::string_view prompt,
                                    std::string_view system, std::string_view api_key) {
  return {{"MODEL", std::string(model)},
          {"PROMPT", std::string(prompt)},
          {"SYSTEM", std::string(system)},
          {"API_KEY", std::string(api_key)}};
}

// The end iterator stands in when the metadata is not an object, and the object test is repeated
// so that such metadata is reported as a missing mapping. A member that exists but cannot be read
// gets the separate shape error.
Result<HttpMapping> mapping_of(const json::Value& metadata) {
  auto member = metadata.is_object() ? metadata.find("genericHttp") : metadata.end();
  if (!metadata.is_object() || member == metadata.end())
    return fail(kMappingMissing);
  auto mapping = http_mapping_from_value(*member);
  if (!mapping)
    return fail(kMappingShapeInvalid);
  return mapping;
}

// Other styles succeed without adding a header; "query" is one of them, because its key is already
// in the URL by then.
Status add_auth(const HttpMapping& mapping, std::string_view api_key, http::Headers& headers) {
  const std::string key(api_key);
  if (mapping.auth == "basic") {
    auto colon = key.find(':');
    if (colon == std::string::npos)
      return fail(kMappingBasicKeyInvalid);
    // The user name ends at the first colon; the password keeps every later one.
    headers.push_back({"Authorization", "Basic " + text::encode_base64(key)});
  } else if (mapping.auth == "bearer") {
    headers.push_back({"Authorization", "Bearer " + key});
  } else if (mapping.auth == "header") {
    // Without its own settings a mapping sends the bare key in "x-api-key". A prefix is joined as
    // it stands, so a space after a word such as "Token" must be part of the prefix.
    headers.push_back(
        {mapping.auth_header.value_or("x-api-key"), mapping.auth_prefix.value_or("") + key});
  }
  return {};
}

// The pointer may be null, which stands for a path that led to nothing.
bool is_text(const json::Value* value) {
  return value && value->is_string() && !text::is_blank(value->get_ref<const std::string&>());
}

// Absent, null, an empty string and false mean that no error was reported. Anything else counts as
// an error, including 0, an empty object and a text such as "ok", so an error path should lead to
// a member that is empty or false on success.
bool reports_error(const json::Value* value) {
  if (!value || value->is_null())
    return false;
  if (value->is_string() && value->get_ref<const std::string&>().empty())
    return false;
  return !(value->is_boolean() && !value->get<bool>());
}

} // namespace

std::string mapping_status_error(int status) {
  return AiMessage{AiErrorCode::upstream_error, "自定义AI服务返回HTTP "}.text() +
         std::to_string(status);
}

// The mapping is validated first and the later steps rely on that. The URL must be complete before
// the client is built from it, and the mapping must outlive the body building, so it is moved only
// into the result.
asio::awaitable<Result<MappedResponse>>
execute_http_mapping(const ProviderProfile& connection, std::string_view api_key,
                     std::string_view model, std::string_view system, std::string_view prompt,
                     UploadRegistry& upload_registry, const TransportSettings& settings) {
  auto mapping = mapping_of(connection.model_metadata);
  if (!mapping)
    co_return std::unexpected(std::move(mapping.error()));
  if (auto valid = validate_http_mapping(*mapping); !valid)
    co_return std::unexpected(std::move(valid.error()));
  auto target = validate_api_base_url(connection.base_url, mapping->endpoint);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  auto url = url::Url::parse(*target);
  if (!url)
    co_return fail(kMappingUrlInvalid);
  const TemplateVariables variables = mapping_variables(model, prompt, system, api_key);

  // Only the value is a template; the name is used literally, which is why its length can be
  // checked before expansion.
  for (const auto& [name, value] : mapping->query) {
    if (name.empty() || name.size() > max_query_key_bytes)
      co_return fail(kMappingQueryKeyInvalid);
    auto expanded = expand_text_template(value, variables);
    if (!expanded)
      co_return std::unexpected(std::move(expanded.error()));
    url->append_query_pair(name, *expanded);
  }
  // The key goes in as a plain value, not through template expansion, so braces or similar marks
  // in it keep no special meaning.
  if (mapping->auth == "query")
    url->append_query_pair(mapping->auth_header.value_or("key"), api_key);
  const bool uploads = !mapping->file_fields.empty();
  const NetworkPermissions permissions = read_network_permissions(connection.model_metadata);
  // An upload goes out once through this client: redirects are not followed, since the body
  // cannot be sent again.
  std::optional<AiClient> client;
  // Built before the form, so a failure here ends the call before the upload registry is used.
  if (uploads) {
    auto built = co_await build_ai_client(*url, permissions, settings);
    if (!built)
      co_return std::unexpected(std::move(built.error()));
    client.emplace(std::move(*built));
  }

  http::Headers headers;
  bool content_type_set = false;
  for (const auto& [name, value] : mapping->headers) {
    // The multipart body brings its own content type and boundary.
    if (uploads && ascii_lowered(name) == "content-type")
      continue;
    auto expanded = expand_text_template(value, variables);
    if (!expanded)
      co_return std::unexpected(std::move(expanded.error()));
    // Remembers whether the mapping chose a content type in any letter case, so that the JSON
    // default below does not add a second one.
    content_type_set = content_type_set || ascii_lowered(name) == "content-type";
    headers.push_back({name, std::move(*expanded)});
  }
  if (auto auth = add_auth(*mapping, api_key, headers); !auth)
    co_return std::unexpected(std::move(auth.error()));

  // Stays without a body for a GET, or for a null body template, when there are no uploads.
  http::RequestBody body = http::NoBody{};
  if (uploads) {
    // With uploads the expanded body is not sent as JSON; it is handed to the form builder
    // together with the files.
    auto expanded = expand_request_template(mapping->body, variables);
    if (!expanded)
      co_return std::unexpected(std::move(expanded.error()));
    auto form = co_await build_multipart_form(mapping->file_fields, connection.model_metadata,
                                              *expanded, upload_registry);
    if (!form)
      co_return std::unexpected(std::move(form.error()));
    headers.push_back({"Content-Type", std::move(form->content_type)});
    body = std::move(form->body);
  } else if (mapping->method != "GET" && !mapping->body.is_null()) {
    auto expanded = expand_request_template(mapping->body, variables);
    if (!expanded)
      co_return std::unexpected(std::move(expanded.error()));
    if (!content_type_set)
      headers.push_back({"Content-Type", "application/json"});
    body = json::write_compact_sorted(*expanded);
  }
  auto request =
      PreparedRequest::make(mapping->method, std::move(*url), std::move(headers), std::move(body));
  // A placeholder that lets both branches assign one variable; each either replaces it or leaves
  // the function.
  Result<http::Response> response = fail(std::string());
  if (uploads) {
    if (!request.valid())
      co_return ai_fail(kRequestUnbuildable);
    auto sent = co_await client->send_transfer(request);
    // Whatever the cause, the caller gets the one message about an interrupted upload, since a
    // plain network error would invite a blind retry.
    if (!sent)
      co_return ai_fail(kMappingUploadInterrupted);
    response = std::move(*sent);
  } else {
    response = co_await send_ai_request(std::move(request), permissions, settings);
    if (!response)
      co_return std::unexpected(std::move(response.error()));
  }
  // Redirects and other statuses outside 200 to 299 become an error that carries the number only;
  // the body is not read.
  if (response->status() < 200 || response->status() > 299)
    co_return fail(mapping_status_error(response->status()));
  // The mapping travels with the response because the caller still needs its response type and
  // paths.
  co_return MappedResponse{std::move(*mapping), std::move(*response)};
}

asio::awaitable<Result<std::string>>
run_http_mapping_text(const ProviderProfile& connection, std::string_view api_key,
                      std::string_view system, std::string_view prompt, UploadRegistry& uploads,
                      const TransportSettings& settings) {
  auto mapped = co_await execute_http_mapping(connection, api_key, connection.text_model, system,
                                              prompt, uploads, settings);
  if (!mapped)
    co_return std::unexpected(std::move(mapped.error()));
  // A mapping that names no response type counts as text.
  if (mapped->mapping.response_type.value_or("text") != "text")
    co_return ai_fail(kMappingNotText);
  const std::string content_type =
      http::printable_header(mapped->response.headers(), "Content-Type");
  auto body = co_await read_provider_response(mapped->response, kTextReplyLimit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  co_return extract_mapped_text(mapped->mapping, *body, content_type);
}

// Works on the body alone. An error at the error path wins over a text in the same reply, so a
// partial answer sent along with an error is not returned.
Result<std::string> extract_mapped_text(const HttpMapping& mapping, std::string_view body,
                                        std::string_view content_type) {
  auto reply = parse_ai_json_body(content_type, body);
  if (!reply)
    return fail(reply.error());
  if (mapping.error_path) {
    // Two outcomes are kept apart: a path that cannot be resolved is a failure, while one that
    // resolves to a null pointer or a JSON null counts as no error.
    auto reported = resolve_mapping_path(*reply, *mapping.error_path);
    if (!reported)
      return fail(reported.error());
    if (reports_error(*reported))
      return ai_fail(kMappingErrorReported);
  }
  auto text = resolve_mapping_path(*reply, mapping.text_path);
  if (!text)
    return fail(text.error());
  // Numbers, objects and blank strings are refused here, which makes the string read below valid.
  if (!is_text(*text))
    return ai_fail(kMappingNoText);
  return (*text)->get<std::string>();
}

} // namespace kavro::ai
