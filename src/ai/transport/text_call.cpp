/*
 * Sends a system and a user text to a provider and returns the answer as one string. run_text_call
 * picks the route: the HTTP mapping for a user-described API, else the streamed or the plain call.
 * Both of these build the request from the protocol, check the joined address, send it under the
 * network permissions read from the metadata, and test the reply before taking text out of it.
 * They differ in the reply: one JSON document parsed whole, or event-stream chunks fed to a
 * StreamedText until the body ends.
 */
#include "ai/transport/text_call.hpp"

#include "ai/transport/detail/sse.hpp"
#include "ai/transport/detail/text_protocol.hpp"
#include "ai/transport/http_mapping_call.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kGeminiStream = "GEMINI_STREAM_GENERATE_CONTENT";
constexpr std::string_view kGenerate = ":generateContent";
constexpr std::string_view kStreamGenerate = ":streamGenerateContent";

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// GEMINI_STREAM_GENERATE_CONTENT is not listed because streamed_call swaps it for the plain name
// before asking.
bool is_gemini(std::string_view protocol) {
  return protocol == "GEMINI_GENERATE_CONTENT" || protocol == "GENERIC_GEMINI_COMPATIBLE" ||
         protocol == "gemini";
}

http::Headers request_headers(const TextRequest& request, std::string_view api_key, bool streamed) {
  http::Headers headers;
  if (streamed)
    headers.push_back({"Accept", "text/event-stream"});
  headers.push_back({"Content-Type", "application/json"});
  for (http::Header& header : text_auth_headers(request, api_key))
    headers.push_back(std::move(header));
  return headers;
}

asio::awaitable<Result<std::string>> plain_call(const TextConnection& connection,
                                                std::string_view system, std::string_view user,
                                                const TransportSettings& settings) {
  std::string_view base = connection.base_url;
  while (base.ends_with('/'))
    base.remove_suffix(1);
  // The trimmed copy serves this test alone; the address actually called is joined from the
  // untrimmed base_url below.
  if (!url::Url::parse(base))
    co_return fail(kInvalidBaseUrl);
  auto request = build_text_request(connection.protocol, connection.text_model, system, user);
  if (!request)
    co_return std::unexpected(std::move(request.error()));
  // These two protocols take a body that also depends on the preset, so the body built above is
  // replaced while its path and authentication stay.
  if (connection.protocol == "ark" || connection.protocol == "openai-compatible") {
    request->body = build_chat_request(connection.preset_id, connection.text_model, system, user);
  }
  auto target = validate_api_base_url(connection.base_url, request->path);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  auto response = co_await send_ai_request(
      PreparedRequest::make("POST", *url::Url::parse(*target),
                            request_headers(*request, connection.api_key, false),
                            json::write_compact_sorted(request->body)),
      read_network_permissions(connection.model_metadata), settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  const std::string content_type = http::printable_header(response->headers(), "Content-Type");
  // Read before the status is judged, so a failed read is reported as itself even when the status
  // is an error too.
  auto body = co_await read_provider_response(*response, kTextReplyLimit);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  if (!is_success(response->status()))
    co_return fail(text_status_error(response->status()));
  auto reply = parse_ai_json_body(content_type, *body);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  co_return extract_reply_text(connection.protocol, *reply);
}

asio::awaitable<Result<std::string>> streamed_call(const TextConnection& connection,
                                                   std::string_view system, std::string_view user,
                                                   const TransportSettings& settings) {
  // The request builder and StreamedText get the plain protocol name; that the call streams is
  // expressed by the address instead.
  const std::string protocol = connection.protocol == kGeminiStream
                                   ? std::string("GEMINI_GENERATE_CONTENT")
                                   : connection.protocol;
  auto request = build_text_request(protocol, connection.text_model, system, user);
  if (!request)
    co_return std::unexpected(std::move(request.error()));
  auto target = validate_api_base_url(connection.base_url, request->path);
  if (!target)
    co_return std::unexpected(std::move(target.error()));
  if (is_gemini(protocol)) {
    // Gemini selects streaming by the method in the path: /models/m:generateContent becomes
    // /models/m:streamGenerateContent. The search resumes behind the inserted text, so the loop
    // moves forward after each replacement.
    for (std::size_t at = target->find(kGenerate); at != std::string::npos;
         at = target->find(kGenerate, at + kStreamGenerate.size())) {
      target->replace(at, kGenerate.size(), kStreamGenerate);
    }
  } else {
    request->body["stream"] = true;
  }
  auto url = url::Url::parse(*target);
  if (!url)
    co_return fail(kInvalidStreamUrl);
  // Without alt=sse Gemini streams a JSON array rather than server-sent events, which the content
  // type test below would refuse. Testing the end of the path also covers an address that carried
  // the streaming method from the start.
  if (url->path().ends_with(kStreamGenerate))
    url->append_query_pair("alt", "sse");

  auto response = co_await send_ai_request(
      PreparedRequest::make("POST", std::move(*url),
                            request_headers(*request, connection.api_key, true),
                            json::write_compact_sorted(request->body)),
      read_network_permissions(connection.model_metadata), settings);
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  if (!is_success(response->status()))
    co_return fail(stream_status_error(response->status()));
  const auto content_type = http::find_header(response->headers(), "Content-Type");
  // A substring test, so text/event-stream; charset=utf-8 passes; a missing or unprintable header
  // is refused like a wrong type.
  if (!content_type || !http::is_printable_header_value(*content_type) ||
      content_type->find("text/event-stream") == std::string_view::npos) {
    co_return ai_fail(kNotAnEventStream);
  }

  StreamedText answer(protocol);
  while (true) {
    // Two layers come back: an error means the connection broke, an empty optional means the body
    // ended. On an error the text gathered so far is dropped, so a caller does not take half an
    // answer for a whole one.
    auto chunk = co_await response->next_chunk();
    if (!chunk)
      co_return ai_fail(kStreamBroken);
    if (!*chunk)
      break;
    if (auto fed = answer.feed(**chunk); !fed)
      co_return std::unexpected(std::move(fed.error()));
  }
  co_return answer.finish();
}

} // namespace

bool is_streaming_connection(const TextConnection& connection) {
  if (connection.protocol == kGeminiStream)
    return true;
  const json::Value& metadata = connection.model_metadata;
  if (!metadata.is_object())
    return false;
  const auto streaming = metadata.find("streaming");
  // A JSON true is required: the string "true" or the number 1 leaves the call plain.
  return streaming != metadata.end() && streaming->is_boolean() && streaming->get<bool>();
}

asio::awaitable<Result<std::string>> run_text_call(const TextConnection& connection,
                                                   std::string_view system, std::string_view user,
                                                   UploadRegistry& uploads,
                                                   const TransportSettings& settings) {
  // A user-described API answers in one piece, whatever its metadata says about streaming.
  if (connection.protocol == "CUSTOM_HTTP_JSON") {
    ProviderProfile profile;
    profile.protocol = connection.protocol;
    profile.base_url = connection.base_url;
    profile.text_model = connection.text_model;
    profile.model_metadata = connection.model_metadata;
    // Awaited here rather than handed on, so the local profile lives until the mapping call is
    // done with it.
    co_return co_await run_http_mapping_text(profile, connection.api_key, system, user, uploads,
                                             settings);
  }
  if (is_streaming_connection(connection))
    co_return co_await streamed_call(connection, system, user, settings);
  co_return co_await plain_call(connection, system, user, settings);
}

} // namespace kavro::ai
