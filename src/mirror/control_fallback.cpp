/*
 * Carries out one event by a route that needs no persistent session, after writing a record that
 * includes the earlier error. Clipboard text goes to a temporary server on the phone; other events
 * become a quoted shell command line sent through a newly created client. The first step that
 * fails ends the attempt, and its error text is returned.
 */
#include "mirror/control_fallback.hpp"

#include "adb/input_fallback.hpp"
#include "adb/runner.hpp"
#include "mirror/detail/direct_shell.hpp"

#include <span>

namespace kavro::mirror {

boost::asio::awaitable<Status>
execute_control_via_adb_fallback(ScrcpyServerPushLocks& push_locks, shell::HostEventLog log,
                                 adb::AdbTool adb, std::filesystem::path server_path,
                                 std::string serial, adb::InputEvent event,
                                 std::string scrcpy_error, std::string device_id,
                                 std::int64_t event_id, ControlFallbackOptions options) {
  // Written before the branches below, which move the serial away.
  log("CONTROL_ADB_FALLBACK", json::Value{{"serial", serial},
                                          {"deviceId", device_id},
                                          {"eventId", event_id},
                                          {"event", adb::input_event_kind_name(event)},
                                          {"scrcpyError", scrcpy_error}});

  // The pointer looks into `event`, which lives in the coroutine's frame and so stays valid across
  // the wait.
  if (const auto* clipboard = std::get_if<adb::InputEvent::Clipboard>(&event.kind)) {
    auto set = co_await set_clipboard_via_temporary_server(
        push_locks, std::move(adb), std::move(server_path), std::move(serial), clipboard->text,
        options.clipboard_limits);
    if (!set)
      co_return fail(set.error().text());
    co_return Status{};
  }

  auto client = co_await adb::AdbClient::async_create(std::move(adb), options.direct_shell_timeout);
  if (!client)
    co_return fail(client.error().text());
  // An event that has no adb form fails here, before anything is sent to the phone. The first word
  // is "shell" and is skipped below.
  auto args = adb::input_event_adb_args(event);
  if (!args)
    co_return fail(args.error().text());
  // The words after "shell", each quoted for the phone's shell: 'input' 'tap' '100' '200'.
  const std::string command_line =
      adb::shell_command_line(std::span<const std::string>(*args).subspan(1));
  auto ran = co_await run_direct_shell_command(std::move(*client), std::move(serial), command_line);
  if (!ran)
    co_return fail(ran.error().text());
  co_return Status{};
}

} // namespace kavro::mirror
