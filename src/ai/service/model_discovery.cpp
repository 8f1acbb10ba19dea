/*
 * Asks the provider behind a stored connection which models it offers. discover_models drives the
 * whole run: it loads the connection, checks key, base URL and network policy, picks a row of the
 * endpoint table by protocol, sends one GET and hands the size-limited body to parse_model_list.
 * The first step that fails ends the run with its own error, so the order of the steps decides
 * which message the user sees.
 */
#include "ai/service/model_discovery.hpp"

#include "ai/records/provider_connections.hpp"
#include "ai/service/stored_connection.hpp"
#include "ai/transport/policy.hpp"

#include <array>
#include <optional>
#include <utility>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;

// How the key travels. The variants differ on an empty key: bearer_when_keyed then sends no header
// at all, while the others still send theirs with an empty value.
enum class DiscoveryAuth { bearer, bearer_when_keyed, anthropic, gemini };

struct DiscoveryEndpoint {
  std::string_view protocol;
  std::string_view path;
  DiscoveryAuth auth;
};

// The "ark" and "openai-compatible" rows add no version segment, unlike the other "/v1" and
// "/v1beta" rows, so for them a version has to come from the base URL. The size is fixed at 13 and
// has to change with the rows: a spare slot would have an empty protocol and match a profile whose
// protocol is empty.
constexpr std::array<DiscoveryEndpoint, 13> kDiscoveryEndpoints{{
    {"ark", "/models", DiscoveryAuth::bearer},
    {"openai-compatible", "/models", DiscoveryAuth::bearer},
    {"OPENAI_CHAT_COMPLETIONS", "/v1/models", DiscoveryAuth::bearer},
    {"OPENAI_RESPONSES", "/v1/models", DiscoveryAuth::bearer},
    {"GENERIC_OPENAI_COMPATIBLE", "/v1/models", DiscoveryAuth::bearer},
    {"anthropic", "/v1/models", DiscoveryAuth::anthropic},
    {"ANTHROPIC_MESSAGES", "/v1/models", DiscoveryAuth::anthropic},
    {"GENERIC_ANTHROPIC_COMPATIBLE", "/v1/models", DiscoveryAuth::anthropic},
    {"gemini", "/v1beta/models", DiscoveryAuth::gemini},
    {"GEMINI_GENERATE_CONTENT", "/v1beta/models", DiscoveryAuth::gemini},
    {"GEMINI_STREAM_GENERATE_CONTENT", "/v1beta/models", DiscoveryAuth::gemini},
    {"GENERIC_GEMINI_COMPATIBLE", "/v1beta/models", DiscoveryAuth::gemini},
    {"OLLAMA_NATIVE", "/api/tags", DiscoveryAuth::bearer_when_keyed},
}};

// The match is exact and case-sensitive, which is why "anthropic" and "ANTHROPIC_MESSAGES" each
// need a row.
std::optional<DiscoveryEndpoint> discovery_endpoint(std::string_view protocol) {
  for (const DiscoveryEndpoint& endpoint : kDiscoveryEndpoints) {
    if (endpoint.protocol == protocol)
      return endpoint;
  }
  return std::nullopt;
}

http::Headers discovery_headers(DiscoveryAuth auth, const std::string& key) {
  switch (auth) {
  case DiscoveryAuth::anthropic:
    return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  case DiscoveryAuth::gemini:
    return {{"x-goog-api-key", key}};
  case DiscoveryAuth::bearer_when_keyed:
    if (key.empty())
      return {};
    // With a key present the header is the same as for plain bearer.
    [[fallthrough]];
  case DiscoveryAuth::bearer:
    return {{"Authorization", "Bearer " + key}};
  }
  return {};
}

// The whole body within the list's limit: the limit is tested before each chunk is kept.
asio::awaitable<Result<std::string>> read_model_list_body(http::Response& response) {
  std::string body;
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk)
      co_return fail(std::string(kModelListDownloadFailed));
    // An empty optional marks the end of the body, as distinct from a failed read above.
    if (!*chunk)
      co_return body;
    // A body of exactly kMaxModelListBytes still passes; one byte more is refused before it is
    // appended.
    if (body.size() + (*chunk)->size() > kMaxModelListBytes)
      co_return fail(std::string(kModelListTooLarge));
    body += **chunk;
  }
}

} // namespace

std::string discovery_status_error(int status) {
  return "获取模型失败（HTTP " + std::to_string(status) + "），请检查连接与权限";
}

// The id is taken by value so the coroutine owns it across suspensions; the environment is only
// referenced and has to outlive the awaited call.
asio::awaitable<Result<std::vector<DiscoveredModel>>>
discover_models(std::string connection_id, const AiServiceEnvironment& environment) {
  auto connection = load_stored_connection(
      connection_id, {kDiscoveryConnectionNotFound, kDiscoveryConnectionDisabled}, environment);
  if (!connection)
    co_return fail(std::move(connection.error()));
  const ProviderProfile& profile = connection->profile;
  if (connection->api_key.empty() && !api_key_optional(profile))
    co_return fail(std::string(kDiscoveryKeyMissing));

  std::string_view base = profile.base_url;
  // The endpoint paths begin with "/", so a slash left here would be doubled.
  while (base.ends_with('/'))
    base.remove_suffix(1);
  const auto base_url = url::Url::parse(base);
  if (!base_url)
    co_return fail(std::string(kDiscoveryBaseUrlInvalid));
  const NetworkPermissions permissions = read_network_permissions(profile.model_metadata);
  // The policy and the host's addresses are checked before the protocol is looked at, so a
  // connection that may not be reached says so first.
  if (auto client = co_await build_ai_client(*base_url, permissions, environment.transport);
      !client) {
    co_return fail(std::move(client.error()));
  }
  // The client built above served only as a check and is already gone; the request below goes out
  // through send_ai_request with the same permissions.
  const auto endpoint = discovery_endpoint(profile.protocol);
  if (!endpoint)
    co_return fail(std::string(kNoDiscoveryEndpoint));
  auto target = validate_api_base_url(base, endpoint->path);
  if (!target)
    co_return fail(std::move(target.error()));

  auto response = co_await send_ai_request(
      PreparedRequest::make("GET", *url::Url::parse(*target),
                            discovery_headers(endpoint->auth, connection->api_key)),
      permissions, environment.transport);
  if (!response)
    co_return fail(std::move(response.error()));
  // A 3xx status that arrives here counts as a failure too, and its body is not read.
  if (response->status() < 200 || response->status() > 299)
    co_return fail(discovery_status_error(response->status()));
  const std::string content_type = http::printable_header(response->headers(), "Content-Type");
  auto body = co_await read_model_list_body(*response);
  if (!body)
    co_return fail(std::move(body.error()));
  co_return parse_model_list(content_type, *body);
}

} // namespace kavro::ai
