/*
 * Carries one input event to a phone by one of three routes: text and clipboard are injected
 * through a session, a rotation is written to the phone's control session, and the remaining kinds
 * run as an adb command. local_control_event resolves the serial and the adb path before it picks
 * a route, so a failure of either ends every kind of event early. The session routes share the
 * context's control_sessions store.
 */
#include "local/detail/control_events.hpp"

#include "adb/input_fallback.hpp"
#include "adb/runner.hpp"
#include "device/local_devices.hpp"
#include "local/detail/device_serials.hpp"
#include "local/detail/local_paths.hpp"
#include "local/detail/local_sessions.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/control_writes.hpp"

#include <variant>

namespace kavro::local {
namespace {

namespace asio = boost::asio;

Error prefixed(std::string_view prefix, std::string text) {
  return Error(std::string(prefix) + text);
}

asio::awaitable<Status> rotate(const LocalContext& local, const std::string& serial,
                               const ControlSettings& settings) {
  auto session = co_await find_or_start_local_session(local, serial, settings.session_limits);
  if (!session)
    co_return fail(prefixed(kRotateFailedPrefix, session.error().message));
  auto writing = co_await (*session)->lock.lock();
  // The session's lock is held across the write, so another holder of that lock cannot write in
  // between.
  auto written = co_await mirror::write_control_message(
      (*session)->session, mirror::kRotateDeviceMessage, settings.write_deadline);
  writing.unlock();
  if (!written) {
    // A session whose write failed is taken out of the store, so a later call does not pick it up
    // again. Passing the session as well as the serial keeps a replacement stored meanwhile.
    co_await local.control_sessions().remove_if_same(serial, *session);
    co_return fail(prefixed(kRotateFailedPrefix, written.error().text()));
  }
  co_return Status{};
}

// serial and event refer to the caller's objects, so the call must be awaited while those live.
asio::awaitable<Status> through_adb(adb::PrivateAdb& adb, std::filesystem::path adb_path,
                                    const std::string& serial, const adb::InputEvent& event) {
  auto client = adb::AdbClient::create(adb, std::move(adb_path), kControlAdbTimeout);
  if (!client)
    co_return fail(client.error().text());
  auto args = adb::input_event_adb_args(event);
  if (!args)
    co_return fail(prefixed(kControlFailedPrefix, args.error().text()));
  auto ran = co_await adb::run_adb_for_serial(std::move(*client), serial, std::move(*args));
  if (!ran)
    co_return fail(prefixed(kControlFailedPrefix, ran.error().text()));
  co_return Status{};
}

} // namespace

asio::awaitable<Status> local_control_event(LocalContext local, std::string device_id,
                                            adb::InputEvent event, ControlSettings settings) {
  auto serial = serial_for_device(local.devices(), device_id, device::kLocalDeviceMapUnavailable,
                                  kNotThisUsbAccount);
  if (!serial)
    co_return fail(std::move(serial.error()));
  auto adb_path = local_adb_path(local);
  if (!adb_path)
    co_return fail(std::move(adb_path.error()));
  // Both pointers are null for other kinds; they point into event, which this coroutine's frame
  // keeps alive across the injection.
  const auto* text = std::get_if<adb::InputEvent::Text>(&event.kind);
  const auto* clipboard = std::get_if<adb::InputEvent::Clipboard>(&event.kind);
  if (text || clipboard) {
    auto server_path = local_scrcpy_server_path(local);
    if (!server_path)
      co_return fail(std::move(server_path.error()));
    mirror::TextInjectionOptions options;
    options.session_limits = settings.session_limits;
    options.write_deadline = settings.write_deadline;
    auto injected = co_await mirror::inject_text_via_session(
        local.control_sessions(), local.host().push_locks(),
        adb::AdbTool{&local.adb(), std::move(*adb_path)}, std::move(*server_path), *serial,
        text ? text->text : clipboard->text, clipboard != nullptr, options);
    if (!injected)
      co_return fail(prefixed(kTextInputFailedPrefix, injected.error().message));
    co_return Status{};
  }
  // The server path is checked but not passed on: when it is missing, its own error is returned
  // without the rotation prefix.
  if (std::holds_alternative<adb::InputEvent::Rotate>(event.kind)) {
    if (auto server_path = local_scrcpy_server_path(local); !server_path)
      co_return fail(std::move(server_path.error()));
    co_return co_await rotate(local, *serial, settings);
  }
  co_return co_await through_adb(local.adb(), std::move(*adb_path), *serial, event);
}

} // namespace kavro::local
