/*
 * Asks a stored connection's provider which models it offers. The connection is loaded with its
 * key, the base URL and network policy are checked, the protocol picks a row of the endpoint
 * table, and that row gives the path and key header of a single GET. The reply passes a status
 * check and a size-limited read before it is parsed. Each step returns its error at once, so the
 * order of the checks decides which message the operator sees.
 */
#include "ai/studio/model_discovery.hpp"

#include "ai/records/provider_connections.hpp"
#include "ai/studio/detail/stored_connection.hpp"
#include "ai/transport/policy.hpp"

#include <array>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// Protocol names are compared exactly, case included. The first two rows add no version segment,
// so a base URL used with them has to carry any version itself.
constexpr std::array<ModelListEndpoint, 13> kDiscoveryEndpoints{{
    {"ark", "/models", ListKeyHeader::bearer},
    {"openai-compatible", "/models", ListKeyHeader::bearer},
    {"OPENAI_CHAT_COMPLETIONS", "/v1/models", ListKeyHeader::bearer},
    {"OPENAI_RESPONSES", "/v1/models", ListKeyHeader::bearer},
    {"GENERIC_OPENAI_COMPATIBLE", "/v1/models", ListKeyHeader::bearer},
    {"anthropic", "/v1/models", ListKeyHeader::anthropic},
    {"ANTHROPIC_MESSAGES", "/v1/models", ListKeyHeader::anthropic},
    {"GENERIC_ANTHROPIC_COMPATIBLE", "/v1/models", ListKeyHeader::anthropic},
    {"gemini", "/v1beta/models", ListKeyHeader::gemini},
    {"GEMINI_GENERATE_CONTENT", "/v1beta/models", ListKeyHeader::gemini},
    {"GEMINI_STREAM_GENERATE_CONTENT", "/v1beta/models", ListKeyHeader::gemini},
    {"GENERIC_GEMINI_COMPATIBLE", "/v1beta/models", ListKeyHeader::gemini},
    {"OLLAMA_NATIVE", "/api/tags", ListKeyHeader::bearer_when_keyed},
}};

std::optional<ModelListEndpoint> discovery_endpoint(std::string_view protocol) {
  for (const ModelListEndpoint& endpoint : kDiscoveryEndpoints) {
    if (endpoint.protocol == protocol)
      return endpoint;
  }
  return std::nullopt;
}

} // namespace

std::string discovery_status_error(int status) {
  return "获取模型失败（HTTP " + std::to_string(status) + "），请检查连接与权限";
}

asio::awaitable<Result<std::vector<DiscoveredModel>>>
discover_models(std::string connection_id, const AiServiceEnvironment& environment) {
  auto connection = load_stored_connection(
      connection_id, {kDiscoveryConnectionNotFound, kDiscoveryConnectionDisabled}, environment);
  if (!connection)
    co_return fail(std::move(connection.error()));
  const ProviderProfile& profile = connection->profile;
  // An empty key is refused here, before any network work, unless the profile is one that may go
  // without.
  if (connection->api_key.empty() && !api_key_optional(profile))
    co_return fail(kDiscoveryKeyMissing);

  std::string_view base = profile.base_url;
  // The endpoint paths start with a slash, so all trailing ones are cut from the base: a path
  // ending in "/v1//" ends in "/v1" afterwards.
  while (base.ends_with('/'))
    base.remove_suffix(1);
  const auto base_url = url::Url::parse(base);
  if (!base_url)
    co_return fail(kDiscoveryBaseUrlInvalid);
  const NetworkPermissions permissions = read_network_permissions(profile.model_metadata);
  // The policy and the host's addresses are checked before the protocol is looked at, so a
  // connection that may not be reached says so first.
  auto client = co_await build_ai_client(*base_url, permissions, environment.transport);
  if (!client)
    co_return fail(std::move(client.error()));
  const auto endpoint = discovery_endpoint(profile.protocol);
  if (!endpoint)
    co_return fail(kNoDiscoveryEndpoint);
  auto target = validate_api_base_url(base, endpoint->path);
  if (!target)
    co_return fail(std::move(target.error()));

  auto response = co_await send_ai_request(
      PreparedRequest::make("GET", *url::Url::parse(*target),
                            list_request_headers(endpoint->key_header, connection->api_key)),
      permissions, environment.transport);
  if (!response)
    co_return fail(std::move(response.error()));
  // Only 2xx goes on to the body; a 302 or 401 that arrives here becomes an error carrying its
  // number.
  if (response->status() < 200 || response->status() > 299)
    co_return fail(discovery_status_error(response->status()));
  const std::string content_type = http::printable_header(response->headers(), "Content-Type");
  // The reader's own texts name the list here.
  auto body = co_await read_provider_response(*response, kMaxModelListBytes);
  if (!body) {
    // The size limit is recognised by the reader's message text, so that constant must stay the
    // one the reader returns; any other read failure is reported as a failed download.
    co_return fail(body.error().message == kProviderResponseTooLarge ? kModelListTooLarge
                                                                     : kModelListDownloadFailed);
  }
  co_return parse_model_list(content_type, *body);
}

} // namespace kavro::ai
