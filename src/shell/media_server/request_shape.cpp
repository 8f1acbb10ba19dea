/*
 * Turns a request into either a finished refusal or its two path segments. The method is judged
 * before query and host, and a malformed path is not refused here but returned with well_formed
 * false.
 */
#include "shell/media_server/request_shape.hpp"

#include "core/uuid.hpp"

namespace kavro::shell::media {

std::variant<ShapedRequest, MediaResponse> shape_request(const MediaRequest& request,
                                                         std::string_view scheme_host) {
  if (request.method != "GET" && request.method != "HEAD") {
    return text_reply(405, kMethodNotAllowed);
  }
  if (request.target.find('?') != std::string::npos || !request.host ||
      (*request.host != scheme_host && *request.host != "localhost")) {
    return text_reply(400, kInvalidMediaRequest);
  }

  std::string_view rest = request.target;
  // "//id/item" loses both leading slashes, but "/id/item/" keeps a slash in the item and so comes
  // back with an empty path.
  while (rest.starts_with('/'))
    rest.remove_prefix(1);
  ShapedRequest shaped;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return shaped;
  const std::string_view id = rest.substr(0, slash);
  const std::string_view item = rest.substr(slash + 1);
  if (item.empty() || item.find('/') != std::string_view::npos)
    return shaped;
  shaped.path = MediaPath{std::string(id), std::string(item)};
  shaped.well_formed = Uuid::parse(id).has_value();
  return shaped;
}

} // namespace kavro::shell::media
