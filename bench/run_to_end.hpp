#pragma once

// Runs a coroutine on a runtime (the default one unless named) and blocks the benchmark's thread
// until its value; how long a benchmark waits for what it needs before it gives up.

#include "core/async/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

namespace kavro::bench {

// How long a benchmark waits for its setup or for a message it sent (a phone listed, a peer
// connected, a control through) before it gives up: only a fault takes this long, however busy
// the machine. What it measures is never bounded by it.
inline constexpr std::chrono::milliseconds kSetupLimit = std::chrono::minutes(2);

template <class T> T run_to_end(async::Runtime& runtime, boost::asio::awaitable<T> work) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(work),
                        [&](std::exception_ptr error, T value) {
                          if (error) {
                            done.set_exception(error);
                          } else {
                            done.set_value(std::move(value));
                          }
                        });
  return result.get();
}

template <class T> T run_to_end(boost::asio::awaitable<T> work) {
  return run_to_end(async::default_runtime(), std::move(work));
}

} // namespace kavro::bench
