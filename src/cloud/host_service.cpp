/*
 * Starts the host signaling loop as a spawned task and keeps that task in the context's slot.
 * start_configured_host_service loads the configuration and passes it to start_host_service, which
 * checks the adb endpoint and the origin, gathers the settings on the blocking pool, and only then
 * spawns the task and swaps it in. The slot is shared state, guarded by its own mutex.
 */
#include "cloud/host_service.hpp"

#include "adb/packaged_endpoint.hpp"
#include "adb/private_adb.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "mirror/server_file.hpp"

#include <mutex>
#include <utility>

namespace kavro::cloud {

void replace_host_service_task(const host::HostContext& context, async::Task<void> task) {
  host::HostServiceSlot& slot = context.host_service();
  // The swap leaves the previous task in the parameter. Overlapping calls take turns, so each
  // aborts the task it took out and the last one stored stays.
  std::lock_guard lock(slot.mutex);
  std::swap(slot.task, task);
  // The old task is not awaited: it stops at its next suspension point.
  task.abort();
}

namespace {

// The service's settings: the credential decrypted with its key, the server file found and the
// relays read. Each waits on the disk.
Result<host::HostServiceSettings> gather_settings(const host::HostContext& context,
                                                  const adb::PackagedAdbEndpoint& endpoint,
                                                  HostConfig& config,
                                                  const HostServiceOptions& options) {
  auto credential = decrypt_host_credential(config, options.protection);
  if (!credential)
    return fail(std::move(credential.error()));
  // An empty function counts as unset and selects the packaged server file.
  auto scrcpy = options.scrcpy_server_path ? options.scrcpy_server_path()
                                           : mirror::packaged_scrcpy_server_path();
  if (!scrcpy)
    return fail(std::move(scrcpy.error()));
  auto relays = host::host_start_relays(context);
  // The address is moved out of the caller's configuration, so config must not be read again after
  // a success.
  return host::HostServiceSettings{std::move(config.server_ws), std::move(*credential),
                                   endpoint.adb_path, std::move(*scrcpy), std::move(relays)};
}

} // namespace

boost::asio::awaitable<Status> start_host_service(const host::HostContext& context,
                                                  async::Runtime& runtime, HostConfig config,
                                                  HostServiceOptions options) {
  adb::PrivateAdb& adb = context.private_adb();
  auto endpoint = adb::packaged_adb_endpoint(adb);
  if (!endpoint)
    co_return fail(std::move(endpoint.error()));
  if (config.server_ws != options.signaling.connection.origin)
    co_return fail(host::kOriginRejected);
  // The lambda refers to config and options in this coroutine's frame; options.signaling may be
  // moved from only after this await.
  auto settings = co_await async::run_blocking(
      [&] { return gather_settings(context, **endpoint, config, options); });
  if (!settings)
    co_return fail(std::move(settings.error()));
  // The new task is spawned before the slot is locked and the old one aborted, so both can exist
  // for a moment.
  replace_host_service_task(
      context, async::spawn(runtime, host::run_host_signaling(context, std::move(*settings),
                                                              std::move(options.signaling))));
  co_return Status{};
}

boost::asio::awaitable<Status> start_configured_host_service(const host::HostContext& context,
                                                             async::Runtime& runtime,
                                                             HostServiceOptions options) {
  auto config = co_await async::run_blocking([] { return load_host_config(); });
  if (!config)
    co_return fail(std::move(config.error()));
  // With no configuration this succeeds without starting anything, and a task already in the slot
  // is left alone.
  if (!*config)
    co_return Status{};
  co_return co_await start_host_service(context, runtime, std::move(**config), std::move(options));
}

} // namespace kavro::cloud
