#pragma once

// Runs a coroutine on the default runtime and blocks the benchmark's thread until its value.

#include "core/async/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <utility>

namespace kavro::bench {

template <class T> T run_to_end(boost::asio::awaitable<T> work) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(async::default_runtime().executor(), std::move(work),
                        [&](std::exception_ptr error, T value) {
                          if (error) {
                            done.set_exception(error);
                          } else {
                            done.set_value(std::move(value));
                          }
                        });
  return result.get();
}

} // namespace kavro::bench
