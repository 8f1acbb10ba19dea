#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::async {

// Completion token for awaiting a socket or timer operation whose error is a value to look at,
// not an exception: `auto [error, n] = co_await socket.async_read_some(buffer, kAwaitTuple);`
inline constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace kavro::async
