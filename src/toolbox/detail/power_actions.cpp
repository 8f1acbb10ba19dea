/*
 * Sends a reboot or power-off to one phone and replaces the running private ADB server. A power
 * action is mapped to its adb arguments and its two messages before anything is sent. A restart
 * has two phases: the held child is taken out of the locked state and stopped, then the
 * supervision code is asked for a server again.
 */
#include "toolbox/detail/power_actions.hpp"

#include "adb/private_adb.hpp"
#include "adb/private_server.hpp"
#include "device/device_guard.hpp"

#include <optional>
#include <vector>

namespace kavro::toolbox {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> local_device_power_action(device::LocalDevices devices,
                                                               std::string device_id,
                                                               std::string action,
                                                               device::DeviceAdbLimits limits) {
  auto device = device::open_local_device(devices, device_id, limits);
  if (!device)
    co_return fail(std::move(device.error()));
  std::vector<std::string> args;
  std::string_view sent;
  std::string_view failed;
  if (action == "reboot") {
    args = {"reboot"};
    sent = kRebootSent;
    failed = kRebootFailed;
  } else if (action == "poweroff") {
    args = {"shell", "reboot", "-p"};
    sent = kPowerOffSent;
    failed = kPowerOffFailed;
  } else {
    // An unknown action leaves here, before any command reaches the phone.
    co_return fail(kUnsupportedPowerAction);
  }
  auto done = co_await device::run_on_device(*device, std::move(args), failed);
  if (!done)
    co_return fail(std::move(done.error()));
  co_return std::string(sent);
}

asio::awaitable<Result<std::string>>
restart_local_adb_server(const adb::PackagedAdbEndpoint& endpoint, adb::PrivateAdbLock& lock,
                         adb::SupervisionOptions options) {
  {
    // This guard ends with the block, so it is no longer held when ensure_private_adb_server is
    // given the same lock.
    auto state = co_await lock.lock();
    std::optional<process::Child> held = std::move(state->server);
    // A moved-from optional still reports a value, so without the reset the shared state would
    // seem to hold a server.
    state->server.reset();
    if (held) {
      auto stopped = co_await adb::terminate_child_and_wait(*held);
      if (!stopped)
        co_return fail(std::move(stopped.error()));
    }
  }
  auto ensured = co_await adb::ensure_private_adb_server(endpoint, lock, std::move(options));
  if (!ensured)
    co_return fail(std::move(ensured.error()));
  co_return std::string(kAdbServerRestarted);
}

asio::awaitable<Result<std::string>> restart_local_adb_server(adb::PrivateAdb& adb) {
  auto endpoint = adb::packaged_adb_endpoint(adb);
  if (!endpoint)
    co_return fail(std::move(endpoint.error()));
  adb::SupervisionOptions options;
  options.probe = adb.probe();
  auto restarted = co_await restart_local_adb_server(**endpoint, adb.lock(), std::move(options));
  co_return restarted;
}

} // namespace kavro::toolbox
