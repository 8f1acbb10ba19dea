/*
 * Carries one input event to a phone by trying the persistent scrcpy control session and, only
 * when that returns an error, going through adb with that error's text passed along.
 */
#include "host/channels/control_rule.hpp"

namespace kavro::host {

boost::asio::awaitable<Status>
execute_control_event(HostContext context, std::filesystem::path adb_path,
                      std::filesystem::path server_path, std::string serial, adb::InputEvent event,
                      std::string device_label, std::int64_t sequence, ControlRuleOptions options) {
  const mirror::ControlExecutionContext execution{
      .sessions = context.control_sessions(),
      .push_locks = context.push_locks(),
      .log = options.persistent_log ? options.persistent_log : context.events(),
      .wall_clock = context.wall_clock(),
      .gesture_time = context.time()};
  // Nothing is moved out of the parameters here, because the fallback needs the same server path,
  // serial, event and label if this attempt fails.
  auto attempt = mirror::execute_control_via_persistent_session(
      execution, context.adb_tool(adb_path), server_path, serial, event, device_label, sequence,
      options.persistent);
  auto persistent = co_await std::move(attempt);
  if (persistent)
    co_return Status{};
  // The attempt's outcome is known by now, so the parameters can be moved; what this path returns
  // is the caller's result.
  auto fallback = mirror::execute_control_via_adb_fallback(
      context.push_locks(), options.fallback_log ? options.fallback_log : context.events(),
      context.adb_tool(std::move(adb_path)), std::move(server_path), std::move(serial),
      std::move(event), persistent.error().message, std::move(device_label), sequence,
      std::move(options.fallback));
  co_return co_await std::move(fallback);
}

} // namespace kavro::host
