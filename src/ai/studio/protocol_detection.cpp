/*
 * Asks one stored connection's base URL for its model list in up to three API dialects and gathers
 * the protocol ids that fit. detect_protocol loads the connection, shortens the timeout and walks
 * the table; run_probe sends one request and sorts the answer. An outcome lets the walk go on,
 * while an error from run_probe ends it and discards hits already gathered.
 */
#include "ai/studio/protocol_detection.hpp"

#include "ai/studio/detail/stored_connection.hpp"
#include "ai/transport/model_list.hpp"
#include "ai/transport/policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// Row order is the order of the requests and of the ids in the reply.
constexpr std::array<ModelListEndpoint, 3> kDetectionProbes{{
    {"OPENAI_CHAT_COMPLETIONS", "v1/models", ListKeyHeader::bearer},
    {"GEMINI_GENERATE_CONTENT", "v1beta/models", ListKeyHeader::gemini},
    {"OLLAMA_NATIVE", "api/tags", ListKeyHeader::none},
}};

// A web page counts as no hit, but is kept apart from miss so the final message can point at the
// address.
enum class ProbeOutcome { hit, miss, html };

// A probe's outcome, or the failure that ends the whole detection.
asio::awaitable<Result<ProbeOutcome>> run_probe(const ModelListEndpoint& probe,
                                                const ResolvedProvider& connection,
                                                NetworkPermissions permissions,
                                                const TransportSettings& settings) {
  auto target = validate_api_base_url(connection.profile.base_url, probe.path);
  if (!target)
    co_return fail(std::move(target.error()));
  auto url = url::Url::parse(*target);
  if (!url)
    co_return fail(kDetectionBaseUrlInvalid);
  auto client = co_await build_ai_client(*url, permissions, settings);
  if (!client)
    co_return fail(std::move(client.error()));

  auto response = co_await send_ai_request(
      PreparedRequest::make("GET", std::move(*url),
                            list_request_headers(probe.key_header, connection.api_key)),
      permissions, settings);
  // A failed send or a status such as 401 or 404 only rules out this family, so the next probe
  // still runs.
  if (!response || response->status() < 200 || response->status() > 299)
    co_return ProbeOutcome::miss;
  const std::string content_type = http::printable_header(response->headers(), "Content-Type");
  // Unlike a failed send, a body that cannot be read ends the detection.
  auto body = co_await read_provider_response(*response, kTextReplyLimit);
  if (!body)
    co_return fail(std::move(body.error()));
  auto models = parse_model_list(content_type, *body);
  if (!models) {
    // The HTML case is recognised only by the class name that opens the parser's message; changing
    // that prefix would turn such pages into plain misses.
    const bool html =
        models.error().message.starts_with(ai_error_class_name(AiErrorCode::html_response));
    co_return html ? ProbeOutcome::html : ProbeOutcome::miss;
  }
  co_return models->empty() ? ProbeOutcome::miss : ProbeOutcome::hit;
}

} // namespace

asio::awaitable<Result<std::vector<std::string>>>
detect_protocol(std::string connection_id, const AiServiceEnvironment& environment) {
  auto connection = load_stored_connection(
      connection_id, {kDetectionConnectionNotFound, kDetectionConnectionDisabled}, environment);
  if (!connection)
    co_return fail(std::move(connection.error()));
  const NetworkPermissions permissions =
      read_network_permissions(connection->profile.model_metadata);
  // Works on a copy, so the environment keeps its own limit. A total of 60 s becomes 15 s, while
  // 10 s stays 10 s.
  TransportSettings settings = environment.transport;
  settings.total_timeout =
      std::min<std::chrono::milliseconds>(settings.total_timeout, kProbeTimeLimit);

  std::vector<std::string> hits;
  bool saw_html = false;
  for (const ModelListEndpoint& probe : kDetectionProbes) {
    // Without a key only the probe that needs none is worth a request.
    if (connection->api_key.empty() && probe.key_header != ListKeyHeader::none)
      continue;
    auto outcome = co_await run_probe(probe, *connection, permissions, settings);
    if (!outcome)
      co_return fail(std::move(outcome.error()));
    if (*outcome == ProbeOutcome::hit)
      hits.emplace_back(probe.protocol);
    saw_html = saw_html || *outcome == ProbeOutcome::html;
  }
  if (!hits.empty())
    co_return hits;
  // Reached only without a hit; a single web page among the answers is enough to choose the
  // address message.
  co_return ai_fail(saw_html ? kDetectionSawHtml : kProtocolNotDetected);
}

} // namespace kavro::ai
