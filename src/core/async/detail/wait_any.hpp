#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <vector>

namespace kavro::async::detail {

// Runs the waits side by side as child tasks on `strand` until the first one ends; the others are
// then aborted, and every one has ended when this returns, even when the caller is being
// cancelled. Rethrows what ended the first one, if it failed, and the caller's own cancellation.
boost::asio::awaitable<void> wait_any(boost::asio::any_io_executor strand,
                                      std::vector<boost::asio::awaitable<void>> waits);

} // namespace kavro::async::detail
