/*
 * Looks up headers in a media response and builds plain text replies.
 */
#include "shell/media_server/detail/media_exchange.hpp"

namespace kavro::shell::media {

// Names are compared with their exact letter case, and the first match wins. The view points into
// this response's headers, so it must not outlive them.
std::optional<std::string_view> MediaResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

MediaResponse text_reply(int status, std::string_view text) {
  MediaResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", kPlainText);
  response.headers.emplace_back("Content-Length", std::to_string(text.size()));
  response.body = text;
  return response;
}

} // namespace kavro::shell::media
