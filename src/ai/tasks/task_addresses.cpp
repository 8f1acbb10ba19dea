/*
 * Builds the status, cancel and creation addresses of provider tasks and checks which of them may
 * carry the connection's key. An adapter with built-in paths uses those; other adapters take their
 * endpoints from the mapping, with the task id filled in. Each such path is joined to the base
 * URL, parsed again and held to the connection's origin before the caller gets it. A link sent
 * back by the provider passes the same scheme and origin tests. The OpenAI address is assembled
 * straight from the base URL, so there a strict id check does the work.
 */
#include "ai/tasks/task_addresses.hpp"

#include "ai/transport/policy.hpp"

#include <algorithm>
#include <string>

namespace kavro::ai {

namespace {

// Both limits count bytes and are inclusive: here an id of 250 bytes passes and one of 251 is
// refused.
constexpr std::size_t max_provider_task_id_bytes = 250;
constexpr std::size_t max_openai_task_id_bytes = 200;

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

struct NativeTaskPaths {
  std::string status;
  std::optional<std::string> cancel;
};

// The id is inserted without escaping, so provider_task_url must have checked it first. With
// "minimax-video" and "t1", status is "v2/query/video_generation/t1" but cancel is
// "v2/video_generation/t1". An empty cancel means the adapter has no cancel address; an empty
// result sends the caller to the mapping.
std::optional<NativeTaskPaths> native_task_paths(std::string_view adapter_id, std::string_view id) {
  const std::string task(id);
  if (adapter_id == "wan-video")
    return NativeTaskPaths{"api/v1/tasks/" + task, std::nullopt};
  if (adapter_id == "ark-video")
    return NativeTaskPaths{"contents/generations/tasks/" + task,
                           "contents/generations/tasks/" + task};
  if (adapter_id == "google-veo")
    return NativeTaskPaths{"v1beta/" + task, std::nullopt};
  if (adapter_id == "google-omni")
    return NativeTaskPaths{"v1beta/files/" + task, std::nullopt};
  if (adapter_id == "luma-video")
    return NativeTaskPaths{"generations/" + task, std::nullopt};
  if (adapter_id == "runway-video")
    return NativeTaskPaths{"v1/tasks/" + task, "v1/tasks/" + task};
  if (adapter_id == "minimax-video")
    return NativeTaskPaths{"v2/query/video_generation/" + task, "v2/video_generation/" + task};
  if (adapter_id == "kling-compatible")
    return NativeTaskPaths{"videos/text2video/" + task, std::nullopt};
  return std::nullopt;
}

bool is_openai_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

} // namespace

Status validate_provider_url(const url::Url& url, bool allow_loopback_http) {
  const bool loopback_http =
      allow_loopback_http && url.scheme() == "http" && is_loopback_host(url.host());
  if ((!loopback_http && url.scheme() != "https") || !url.username().empty() ||
      !url.password().empty() || !url.has_host())
    return fail(kProviderUrlRefused);
  return {};
}

// Opaque origins are written as "null", so two unrelated ones would compare equal; that value is
// therefore refused outright.
bool same_origin_without_extras(const url::Url& url, const url::Url& base_url) {
  return url.origin() == base_url.origin() && url.origin() != "null" && !url.query() &&
         !url.fragment();
}

Status ensure_connection_origin(const VideoAdapter& adapter, const url::Url& url) {
  if (auto valid = validate_provider_url(url, true); !valid)
    return valid;
  if (!same_origin_without_extras(url, adapter.base_url))
    return fail(kForeignTaskOrigin);
  return {};
}

Result<url::Url> resolve_task_url(const VideoAdapter& adapter, std::string_view path) {
  auto joined = validate_api_base_url(adapter.base_url.href(), path);
  if (!joined)
    return std::unexpected(joined.error());
  auto parsed = url::Url::parse(*joined);
  if (!parsed)
    return fail(kTaskPathInvalid);
  // Checked on the joined and parsed address, because the path holds id or mapping text that could
  // change where the URL points.
  if (auto origin = ensure_connection_origin(adapter, *parsed); !origin)
    return std::unexpected(origin.error());
  return parsed;
}

Result<ProviderTaskUrls> provider_task_url(const VideoAdapter& adapter, std::string_view task_id) {
  // A leading "/" or ".." could move the request off its intended path, and "?" or "#" would start
  // a query or fragment. A slash further in is allowed: "operations/a" for "google-veo" becomes
  // "v1beta/operations/a".
  if (task_id.empty() || task_id.size() > max_provider_task_id_bytes ||
      task_id.find("..") != std::string_view::npos ||
      task_id.find_first_of("?#") != std::string_view::npos || task_id.starts_with('/'))
    return fail(kProviderTaskIdInvalid);
  auto paths = native_task_paths(adapter.adapter_id, task_id);
  if (!paths) {
    if (!adapter.config)
      return fail(kTaskMappingMissing);
    paths = NativeTaskPaths{with_task_id(adapter.config->status_endpoint, task_id), std::nullopt};
    if (adapter.config->cancel_endpoint)
      paths->cancel = with_task_id(*adapter.config->cancel_endpoint, task_id);
  }
  auto status = resolve_task_url(adapter, paths->status);
  if (!status)
    return std::unexpected(status.error());
  ProviderTaskUrls urls{std::move(*status), std::nullopt};
  if (paths->cancel) {
    // A cancel address that fails its checks fails the whole call, even when the status address is
    // good.
    auto cancel = resolve_task_url(adapter, *paths->cancel);
    if (!cancel)
      return std::unexpected(cancel.error());
    urls.cancel = std::move(*cancel);
  }
  return urls;
}

Result<url::Url> openai_video_task_url(const OpenAiVideoAdapter& adapter,
                                       std::optional<std::string_view> task_id) {
  std::string base = adapter.base_url.href();
  // Trailing slashes go first so that "/v1/" is recognised too: a base ending in "/v1/" becomes
  // "/v1", then loses those three characters, and "/v1" is not doubled when the path is added.
  while (base.ends_with('/'))
    base.pop_back();
  if (base.ends_with("/v1"))
    base.resize(base.size() - 3);
  std::string path = "/v1/videos";
  if (task_id) {
    // An id that is given but empty is an error; only an absent id yields the plain "/v1/videos"
    // address.
    if (task_id->empty() || task_id->size() > max_openai_task_id_bytes ||
        !std::ranges::all_of(*task_id, is_openai_id_char))
      return fail(kProviderTaskIdInvalid);
    path.append("/").append(*task_id);
  }
  auto parsed = url::Url::parse(base + path);
  if (!parsed)
    return fail(kTaskAddressInvalid);
  return parsed;
}

Result<url::Url> accept_returned_task_url(const url::Url& base_url, std::string_view returned) {
  auto parsed = url::Url::parse(returned);
  if (!parsed)
    return fail(kReturnedTaskUrlInvalid);
  if (auto valid = validate_provider_url(*parsed, true); !valid)
    return std::unexpected(valid.error());
  if (!same_origin_without_extras(*parsed, base_url))
    return fail(kReturnedTaskUrlForeign);
  return parsed;
}

std::string with_task_id(std::string_view endpoint, std::string_view id) {
  std::string out;
  std::size_t from = 0;
  for (auto at = endpoint.find("{id}"); at != std::string_view::npos;
       at = endpoint.find("{id}", from)) {
    out.append(endpoint.substr(from, at - from)).append(id);
    // The search resumes after the four characters of the marker in the endpoint, so an id that
    // itself contains "{id}" is not expanded again. "a/{id}/b/{id}" with "7" gives "a/7/b/7".
    from = at + 4;
  }
  return out.append(endpoint.substr(from));
}

} // namespace kavro::ai
