#pragma once

// Blocking work of a command, on the blocking pool, whose Result answers the command: when the
// work breaks off instead of answering (it threw, or its await was torn down), the command
// answers its own fixed text.

#include "core/async/runtime.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavro::async {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking_or(std::string_view failure,
                                                                    Work work) {
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (...) {
    co_return fail(std::string(failure));
  }
}

} // namespace kavro::async
