/*
 * Decides, under one lock, whether the held server can be kept, a system server will do, or a new
 * private server must be started and waited for. The child handle stays in the locked state while
 * the new server is being probed, and is cleared on the paths where that server ends early or
 * never answers.
 */
#include "adb/supervision.hpp"

#include "adb/port_probe.hpp"
#include "adb/private_adb.hpp"
#include "adb/private_server.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/time.hpp"

#include <utility>

namespace kavro::adb {

boost::asio::awaitable<PrivateAdbLock::Guard> PrivateAdbLock::lock() {
  auto guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), state_);
}

boost::asio::awaitable<Status> ensure_private_adb_server(const PackagedAdbEndpoint& endpoint,
                                                         PrivateAdbLock& lock,
                                                         SupervisionOptions options) {
  // The guard lives until the coroutine returns, across every await below. A second caller
  // therefore waits out a start in progress and then finds its result, instead of launching a
  // rival on the same port.
  auto state = co_await lock.lock();
  if (state->server) {
    auto running = child_still_running(*state->server);
    if (!running)
      co_return fail(running.error());
    if (*running) {
      const bool answering = co_await async_adb_port_answers(kPrivateServerPort, options.probe);
      if (answering)
        co_return Status{};
    }
    state->server.reset(); // kills it if it still runs
  }
  const bool system_server = co_await async_adb_port_answers(kSystemServerPort, options.probe);
  if (system_server)
    co_return Status{};

  auto started = co_await async_spawn_private_adb_server(endpoint);
  if (!started)
    co_return fail(started.error());
  state->server = std::move(*started);

  // With the default options this makes 40 probes with 50 ms pauses, about 2 seconds of pausing
  // plus the time the probes take.
  for (int attempt = 0; attempt < options.readiness_attempts; ++attempt) {
    const bool ready = co_await async_adb_port_answers(kPrivateServerPort, options.probe);
    if (ready)
      co_return Status{};
    // Looking at the child after a failed probe ends the wait as soon as the process has exited,
    // rather than using up the remaining attempts.
    auto running = child_still_running(*state->server);
    if (!running)
      co_return fail(running.error());
    if (!*running) {
      state->server.reset();
      co_return fail(kPrivateAdbExitedEarly);
    }
    co_await async::sleep(options.readiness_pause);
  }
  // The handle moves to a local so that the shared state is already empty during the wait, while
  // the child stays owned until its end has been seen.
  process::Child server = std::move(*state->server);
  state->server.reset();
  co_await terminate_child_and_wait(server);
  co_return fail(kPrivateAdbNotReady);
}

boost::asio::awaitable<Status> ensure_private_adb_server(PrivateAdb& adb) {
  auto endpoint = packaged_adb_endpoint(adb);
  if (!endpoint)
    co_return fail(endpoint.error());
  SupervisionOptions options;
  options.probe = adb.probe();
  auto ensured = co_await ensure_private_adb_server(**endpoint, adb.lock(), std::move(options));
  co_return ensured;
}

} // namespace kavro::adb
