/*
 * Finds, starts and drops the persistent control sessions of phones, and pairs a phone's serial
 * with the runtime for its captures. The context's session map, keyed by serial, is the shared
 * state: find_or_start_local_session searches and fills it, and release_local_phone removes from
 * it.
 */
#include "local/detail/local_sessions.hpp"

#include "device/local_devices.hpp"
#include "host/capture/capture_registry.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/local_paths.hpp"

namespace kavro::local {

namespace asio = boost::asio;

asio::awaitable<Result<LocalSession>> start_local_session(const LocalContext& local,
                                                          const std::string& serial,
                                                          mirror::ControlSessionLimits limits) {
  mirror::ScrcpyServerPushLocks& push_locks = local.host().push_locks();
  auto tools = local_tool_files(local);
  if (!tools)
    co_return fail(std::move(tools.error()));
  auto started = co_await mirror::start_persistent_control_session(
      local.control_sessions().home(), push_locks,
      adb::AdbTool{&local.adb(), std::move(tools->adb)}, std::move(tools->scrcpy_server), serial,
      limits);
  if (!started)
    co_return fail(started.error().text());
  co_return std::make_shared<mirror::LocalControlSession>(std::move(*started));
}

asio::awaitable<Result<LocalSession>>
find_or_start_local_session(const LocalContext& local, const std::string& serial,
                            mirror::ControlSessionLimits limits) {
  mirror::LocalControlSessionMap& sessions = local.control_sessions();
  // The search and the insert below are separate awaits, so two callers can both find nothing and
  // both start a session; insert_first settles which one is used.
  if (auto found = co_await sessions.find(serial))
    co_return found;
  auto started = co_await start_local_session(local, serial, limits);
  if (!started)
    co_return fail(std::move(started.error()));
  co_return co_await sessions.insert_first(serial, std::move(*started));
}

Result<StreamingPhone> streaming_phone(const LocalContext& local, std::string_view device_id,
                                       std::string_view unknown) {
  // The id is resolved before the tools, so an unknown phone is reported as such even when a tool
  // is missing too.
  auto serial =
      serial_for_device(local.devices(), device_id, device::kLocalDeviceMapUnavailable, unknown);
  if (!serial)
    return fail(std::move(serial.error()));
  auto tools = local_tool_files(local);
  if (!tools)
    return fail(std::move(tools.error()));
  return StreamingPhone{std::move(*serial),
                        host::shared_host_runtime(local.host(), std::move(tools->adb),
                                                  std::move(tools->scrcpy_server))};
}

asio::awaitable<Status> release_local_phone(LocalContext local, std::string serial) {
  host::HostContext host_context = local.host();
  // Looked up before anything is stopped: on failure both the captures and the control session are
  // left as they were.
  auto tools = local_tool_files(local);
  if (!tools)
    co_return fail(std::move(tools.error()));
  // The serial is passed without a move because the removal of the control session still needs it.
  co_await host::release_device_streaming(std::move(host_context), std::move(tools->adb),
                                          std::move(tools->scrcpy_server), serial);
  co_await local.control_sessions().remove(serial);
  co_return Status{};
}

} // namespace kavro::local
