/*
 * Adds the API key and an adapter's fixed headers to a prepared request and returns a new one,
 * leaving the input as it was. The adapter id picks where the key goes; a generic video mapping
 * picks it by its own style. The mapping's extra headers and query pairs follow, with the key put
 * in place of its reference, and the request is then rebuilt from the changed parts.
 */
#include "ai/transport/task_auth.hpp"

#include "ai/transport/detail/mapping_validation.hpp"
#include "core/text/base64.hpp"

namespace kavro::ai {

namespace {

// Searches `value` alone and resumes behind each match, so a key that itself contains the
// reference is not expanded again. Without a match the text is copied unchanged.
std::string with_key(std::string_view value, std::string_view key) {
  std::string out;
  std::size_t from = 0;
  for (auto at = value.find(kApiKeyReference); at != std::string_view::npos;
       at = value.find(kApiKeyReference, from)) {
    out.append(value.substr(from, at - from)).append(key);
    from = at + kApiKeyReference.size();
  }
  return out.append(value.substr(from));
}

// The header or query pair of a mapping's style; unknown styles fall back to the bearer header.
void add_mapping_auth(const GenericVideoConfig& config, std::string_view key,
                      http::Headers& headers, url::Url& url) {
  const std::string& style = config.auth;
  const std::string key_text(key);
  if (style == "none")
    return;
  if (style == "basic") {
    // The key is encoded as it stands with no colon added, so for Basic authentication it has to
    // contain "user:password" itself.
    headers.push_back({"Authorization", "Basic " + text::encode_base64(key)});
  } else if (style == "key") {
    headers.push_back({"Authorization", "Key " + key_text});
  } else if (style == "header") {
    // The prefix is joined directly to the key, so a prefix such as "Token " must bring its own
    // space.
    headers.push_back(
        {config.auth_header.value_or("x-api-key"), config.auth_prefix.value_or("") + key_text});
  } else if (style == "query") {
    url.append_query_pair(config.auth_header.value_or("key"), key);
  } else if (style == "x-api-key" || style == "x-goog-api-key") {
    headers.push_back({style, key_text});
  } else {
    headers.push_back({"Authorization", "Bearer " + key_text});
  }
}

} // namespace

PreparedRequest apply_task_auth(const TaskAuth& auth, const PreparedRequest& request) {
  // A request already refused stays refused.
  if (!request.valid())
    return request;
  http::Headers headers = request.headers();
  url::Url url = request.url();
  const std::string& key = auth.api_key;
  if (auth.adapter_id.starts_with("google-")) {
    headers.push_back({"x-goog-api-key", key});
  } else if (auth.adapter_id == "generic-video" && auth.config) {
    // Without a config this adapter takes the bearer header below.
    add_mapping_auth(*auth.config, key, headers, url);
  } else {
    headers.push_back({"Authorization", "Bearer " + key});
  }
  // These are appended after the key's own header or query pair, without a search for an entry of
  // the same name.
  if (auth.config) {
    for (const auto& [name, value] : auth.config->headers)
      headers.push_back({name, with_key(value, key)});
    for (const auto& [name, value] : auth.config->query)
      url.append_query_pair(name, with_key(value, key));
  }
  // A query that is present but empty is removed, so the URL does not end in a bare "?".
  if (url.query() && url.query()->empty())
    url.set_query(std::nullopt);
  if (auth.adapter_id == "wan-video")
    headers.push_back({"X-DashScope-Async", "enable"});
  if (auth.adapter_id == "runway-video")
    headers.push_back({"X-Runway-Version", "2024-11-06"});
  return PreparedRequest::make(request.method(), std::move(url), std::move(headers),
                               request.body());
}

} // namespace kavro::ai
