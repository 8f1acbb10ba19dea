/*
 * Collects a reply's chunks into one string, refusing early by the announced length and then by
 * what really arrives.
 */
#include "core/http/bounded_body.hpp"

#include <optional>

namespace kavro::http {

boost::asio::awaitable<std::expected<std::string, BodyReadError>>
read_body_up_to(Response& response, std::uint64_t limit) {
  if (const auto length = response.content_length(); length && *length > limit)
    co_return std::unexpected(BodyTooLarge{});
  std::string body;
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk)
      co_return std::unexpected(chunk.error());
    if (!*chunk)
      co_return body;
    // Cannot wrap, as the body never exceeds the limit: with 8 of 10 bytes held, a 3-byte chunk is
    // refused.
    if ((*chunk)->size() > limit - body.size())
      co_return std::unexpected(BodyTooLarge{});
    body += **chunk;
  }
}

} // namespace kavro::http
