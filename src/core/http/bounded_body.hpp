#pragma once

// Reading a reply's body whole, up to a bound: no server can make a reader hold more than it
// meant to, however long the body it announces or sends.

#include "core/http/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace kavro::http {

// The body would pass the reader's bound.
struct BodyTooLarge {};

using BodyReadError = std::variant<TransferError, BodyTooLarge>;

// The whole body of `response` when it holds at most `limit` bytes. A body announced longer is
// not read at all; one that grows past the bound is read no further.
boost::asio::awaitable<std::expected<std::string, BodyReadError>>
read_body_up_to(Response& response, std::uint64_t limit);

} // namespace kavro::http
