/*
 * Keeps the host connected to the signaling service. After checking the configured address and the
 * ADB endpoint, it starts the device watcher and any claimed encoder experiment, then runs one
 * connection after another in an endless loop. Between attempts it waits for a delay that doubles
 * up to a maximum, plus random jitter, and that falls back to its first value after a long
 * connection.
 */
#include "host/signaling/host_signaling.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/signaling/detail/viewer_sessions.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <random>

namespace kavro::host {
namespace {

// One generator per thread, each seeded on first use, so no lock is needed.
std::uint64_t thread_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

} // namespace

void start_host_side_tasks(async::Runtime& executing, const HostRuntime& runtime,
                           const HostServiceSettings& settings,
                           const EncoderExperimentOptions& experiment) {
  const HostContext& context = runtime.context;
  ensure_device_watcher_once(viewer_session_runners(), runtime, settings.adb_path,
                             context.device_watcher_started());
  // Without a claimed configuration there is no experiment, and the watcher is all that was
  // started.
  auto config = claim_encoder_experiment_config(context);
  if (!config)
    return;
  // Before the experiment starts: the adaptation leaves the phone alone while it is measured.
  if (auto adaptation = context.adaptation())
    static_cast<void>((*adaptation)->reserve_for_experiment(config->serial));
  async::spawn(executing,
               run_encoder_experiment(context, settings.adb_path, settings.scrcpy_server_path,
                                      std::move(*config), experiment))
      .detach();
}

// Adds a jitter below the bound: a delay of 1 s with random 1234 and a bound of 500 gives 1.234 s.
// A bound of 0 means no jitter and avoids a modulo by zero.
std::chrono::nanoseconds backoff_wait(std::chrono::nanoseconds delay, std::uint64_t random,
                                      std::uint64_t jitter_bound_ms) {
  const auto jitter = std::chrono::nanoseconds(std::chrono::milliseconds(
      static_cast<std::int64_t>(jitter_bound_ms == 0 ? 0 : random % jitter_bound_ms)));
  // Compared by subtraction, because the sum itself could overflow; the wait is capped at the
  // largest duration instead.
  if (delay > std::chrono::nanoseconds::max() - jitter)
    return std::chrono::nanoseconds::max();
  return delay + jitter;
}

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay,
                                      std::chrono::nanoseconds max_delay) {
  // Checked before doubling for the same reason. With a maximum of 30 s, 4 s becomes 8 s and 20 s
  // becomes 30 s.
  if (delay > std::chrono::nanoseconds::max() / 2)
    return max_delay;
  return std::min(delay * 2, max_delay);
}

boost::asio::awaitable<void> run_host_signaling(HostContext context, HostServiceSettings settings,
                                                HostSignalingOptions options) {
  // A mismatch ends the coroutine before any watcher, experiment or connection is started.
  if (settings.signaling_url != options.connection.origin)
    co_return;
  const bool ready = options.endpoint_ready ? options.endpoint_ready() : context.endpoint_ready();
  if (!ready)
    co_return;
  const HostRuntime runtime =
      shared_host_runtime(context, settings.adb_path, settings.scrcpy_server_path);
  auto& executing = async::Runtime::of(co_await boost::asio::this_coro::executor);
  // The experiment's claim rewrites its file: on the blocking pool, before the first connection.
  co_await async::run_blocking(
      [&] { options.start_host_tasks(executing, runtime, settings, options.experiment); });
  const auto random = options.random ? options.random : thread_random;
  const async::TimeSource& time = context.time();

  auto delay = options.first_delay;
  while (true) {
    // New for each attempt and empty until the connection begins reading, so an attempt that fails
    // earlier cannot reset the back-off.
    auto reading_since = std::make_shared<std::optional<async::Clock::time_point>>();
    SignalingConnectionOptions connection = options.connection;
    // Records the time first, then calls the callback from the options, which this one would
    // otherwise replace.
    connection.on_reading = [reading_since, &time, outer = options.connection.on_reading] {
      *reading_since = time.now();
      if (outer)
        outer();
    };
    SignalingInputs inputs{
        settings.adb_path,      settings.scrcpy_server_path, runtime,
        settings.relay_servers, settings.signaling_url,      settings.host_credential};
    // The text says how the connection ended; the service only tries again.
    static_cast<void>(co_await options.run_connection(std::move(inputs), std::move(connection)));
    // A connection that stayed up a long while is no sign of trouble: start the back-off afresh.
    if (*reading_since && time.now() - **reading_since >= options.long_connection)
      delay = options.first_delay;
    // Waits with the current delay and doubles it only afterwards, so the first retry waits the
    // first delay plus jitter.
    co_await time.sleep_until(time.now() + backoff_wait(delay, random(), options.jitter_bound_ms));
    delay = next_backoff(delay, options.max_delay);
  }
}

} // namespace kavro::host
