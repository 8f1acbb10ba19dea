#pragma once

// The blocking part of a task command. A command's file or database work runs on the blocking
// pool; when that work ends abnormally (it throws, or the pool drops it), the command answers its
// own fixed text instead of letting the failure reach the dispatcher.

#include "core/async/runtime.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavro::shell {

// Runs `work` (which answers a Result) on the blocking pool; `failure` when it breaks off.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(std::string_view failure,
                                                                     Work work) {
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (...) {
    co_return fail(failure);
  }
}

} // namespace kavro::shell
