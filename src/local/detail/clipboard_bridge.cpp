/*
 * Runs a background task that turns one phone's clipboard texts into front-end events.
 * set_active_local_clipboard clears the stored task, resolves the device id to a serial,
 * subscribes on that phone's session and spawns run_local_clipboard_bridge, which hands its log
 * and route callbacks to the shared text loop. The context's clipboard_bridge slot owns the
 * running task through an AbortOnDrop handle, so replacing or clearing that handle ends it. The
 * slot and the session have separate locks, and the two are not held together here.
 */
#include "local/detail/clipboard_bridge.hpp"

#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "device/local_devices.hpp"
#include "host/channels/clipboard_relay.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/local_sessions.hpp"
#include "shell/shared_diagnostics.hpp"

#include <boost/asio/this_coro.hpp>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> stop_active_bridge(const LocalContext& local) {
  auto& slot = local.clipboard_bridge();
  auto guard = co_await slot.lock.lock();
  slot.bridge = {};
}

void log_local_clipboard_event(const ClipboardBridgeSettings& settings, std::string_view event,
                               const json::Value& fields) {
  const auto millis = now_unix_millis();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number; -5 is written as 0.
  const auto line =
      local_clipboard_line(millis < 0 ? 0 : static_cast<std::uint64_t>(millis), event, fields);
  if (settings.diagnostics)
    settings.diagnostics(line);
  else
    (void)shell::append_shared_diagnostic(line);
}

// The task outlives the call that spawned it but keeps app by reference, so the handle must
// outlive the bridge.
asio::awaitable<void> run_local_clipboard_bridge(shell::AppHandle& app, std::string device_id,
                                                 std::string serial,
                                                 mirror::ClipboardReceiver texts,
                                                 mirror::ReaderStatusReceiver reader_status,
                                                 ClipboardBridgeSettings settings) {
  auto log = [settings](std::string_view name, json::Value details) {
    log_local_clipboard_event(settings, name, details);
  };
  // The captures live in the lambda object and not in the coroutine's frame, so the object that is
  // called must outlive the call.
  auto route = [&app, device_id, log](std::string text,
                                      std::size_t length) -> asio::awaitable<bool> {
    log("CLIPBOARD_LOCAL_ROUTE",
        {{"active", true}, {"deviceId", device_id}, {"textLength", length}});
    // The emission hands the event over and never waits for the front end; a dropped text is
    // not sent again.
    auto emitted =
        app.emit(kDeviceClipboardEventName,
                 json::write_record(host::DeviceClipboardEvent{device_id, std::move(text)}));
    if (emitted) {
      log("CLIPBOARD_SHELL_EMIT_OK", {{"deviceId", device_id},
                                      {"event", kDeviceClipboardEventName},
                                      {"target", "app"},
                                      {"textLength", length}});
    } else {
      log("CLIPBOARD_SHELL_EMIT_FAILED", {{"deviceId", device_id},
                                          {"error", emitted.error().message},
                                          {"event", kDeviceClipboardEventName},
                                          {"target", "app"},
                                          {"textLength", length}});
    }
    // The result is true after a failed emission too; the failure shows in the log line and is not
    // passed to the loop.
    co_return true;
  };
  // route copied device_id when it was created, so moving the parameter out here leaves its events
  // intact.
  co_await host::run_clipboard_text_loop({.device_id = std::move(device_id),
                                          .adb_serial = std::move(serial),
                                          .texts = std::move(texts),
                                          .reader_status = std::move(reader_status),
                                          .log = log,
                                          .route = route,
                                          .drop_line_has_length = false});
}

} // namespace

std::string local_clipboard_line(std::uint64_t unix_millis, std::string_view event,
                                 const json::Value& fields) {
  // Time 5, event A and the fields b=1, a=2 give: 5 [A] {"a":2,"b":1}
  return std::to_string(unix_millis) + " [" + std::string(event) + "] " +
         json::write_compact_sorted(fields);
}

std::string reader_state_text(const mirror::ReaderStatus& status) {
  if (!status)
    return "Running";
  std::string text = "Stopped(";
  json::append_string(text, *status);
  return text + ")";
}

asio::awaitable<Status> set_active_local_clipboard(shell::AppHandle& app, LocalContext local,
                                                   std::optional<std::string> device_id,
                                                   ClipboardBridgeSettings settings) {
  // The stop comes before the lookup, so an unknown id or a session that cannot start still leaves
  // the earlier bridge stopped.
  co_await stop_active_bridge(local);
  if (!device_id)
    co_return Status{};
  auto serial = serial_for_device(local.devices(), *device_id, device::kLocalDeviceMapUnavailable,
                                  kNotThisUsbAccount);
  if (!serial)
    co_return fail(std::move(serial.error()));
  auto session = co_await find_or_start_local_session(local, *serial, settings.session_limits);
  if (!session)
    co_return fail(std::move(session.error()));
  // The session's lock covers the subscription and the reader status, and is released before the
  // logging and the wait for the slot.
  auto subscribing = co_await (*session)->lock.lock();
  auto texts = (*session)->session.subscribe_clipboard_events();
  auto reader_status = (*session)->session.reader_status();
  subscribing.unlock();
  log_local_clipboard_event(settings, "SCRCPY_READER_START",
                            {{"deviceId", *device_id},
                             {"serial", *serial},
                             {"status", reader_state_text(*reader_status.borrow())}});
  auto& executing = async::Runtime::of(co_await asio::this_coro::executor);
  // Until it is stored, the local handle owns the task: if this coroutine is destroyed while
  // waiting for the slot's lock, the new bridge stops with it.
  async::AbortOnDrop<void> bridge = async::spawn(
      executing, run_local_clipboard_bridge(app, std::move(*device_id), std::move(*serial),
                                            std::move(texts), std::move(reader_status), settings));
  auto& slot = local.clipboard_bridge();
  // The lock is taken afresh and not held since the stop, so a slow session start does not block
  // other callers.
  auto guard = co_await slot.lock.lock();
  // Another call may have stored its bridge since this call's start: the last one stored runs.
  slot.bridge = std::move(bridge);
  co_return Status{};
}

} // namespace kavro::local
