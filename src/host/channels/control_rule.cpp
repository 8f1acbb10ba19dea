#include "host/channels/control_rule.hpp"

namespace kavro::host {

boost::asio::awaitable<Status>
execute_control_event(HostContext context, std::filesystem::path adb_path,
                      std::filesystem::path server_path, std::string serial, adb::InputEvent event,
                      std::string device_label, std::int64_t sequence, ControlRuleOptions options) {
  if (!options.persistent.log)
    options.persistent.log = context.events();
  if (!options.fallback.log)
    options.fallback.log = context.events();
  auto attempt = mirror::execute_control_via_persistent_session(
      context.control_sessions(), context.push_locks(), adb_path, server_path, serial, event,
      device_label, sequence, options.persistent);
  auto persistent = co_await std::move(attempt);
  if (persistent)
    co_return Status{};
  auto fallback = mirror::execute_control_via_adb_fallback(
      context.push_locks(), std::move(adb_path), std::move(server_path), std::move(serial),
      std::move(event), persistent.error().message, std::move(device_label), sequence,
      std::move(options.fallback));
  co_return co_await std::move(fallback);
}

} // namespace kavro::host
