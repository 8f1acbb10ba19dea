/*
 * Builds a command in layers: the packaged forms first get the private adb's endpoint,
 * endpoint_adb_command then checks the path and settles the port, and adb_command_for_port adds
 * the arguments and environment. A failure at one layer is returned as it is and no later layer
 * runs. The coroutine forms run the same synchronous code and differ only in the thread that the
 * probing happens on.
 */
#include "adb/adb_command.hpp"

#include "adb/private_adb.hpp"
#include "core/async/runtime.hpp"
#include "shell/path_components.hpp"

#include <string>

namespace kavro::adb {

void apply_adb_environment(const PackagedAdbEndpoint& endpoint, process::Command& command,
                           std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::string profile = (endpoint.root / "profile").string();
  // adb looks for ".android" below a home folder, but ANDROID_USER_HOME names that folder itself.
  // That is why the variables below take two different paths to the same place.
  const std::string user_folder = (endpoint.root / "profile" / ".android").string();
  const std::string temp = (endpoint.root / "temp").string();
  command.environment.unset("ANDROID_SERIAL")
      .unset("ZELT_SERVER_WS")
      .unset("ZELT_HOST_CREDENTIAL")
      .set("ADB", endpoint.adb_path.string())
      .set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + port_text)
      .set("ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1")
      .set("ANDROID_ADB_SERVER_PORT", port_text)
      .set("ADB_MDNS_AUTO_CONNECT", "0")
      .set("ADB_MDNS", "0")
      .set("ADB_EMU", "0")
      .set("ADB_REJECT_KILL_SERVER", "1")
      .set("HOME", profile)
      .set("USERPROFILE", profile)
      .set("ANDROID_SDK_HOME", profile)
      .set("ANDROID_USER_HOME", user_folder)
      .set("ADB_VENDOR_KEYS", user_folder)
      .set("ANDROID_ADB_LOG_PATH", (endpoint.root / "logs" / "adb.log").string())
      .set("TEMP", temp)
      .set("TMP", temp)
      // What TEMP and TMP are to Windows programs, TMPDIR is to adb on Linux.
      .set("TMPDIR", temp);
}

Result<process::Command> adb_command_for_port(const PackagedAdbEndpoint& endpoint,
                                              std::uint16_t port, const PortProbe& probe) {
  // An adb client starts a server itself when none answers on its local port. Without this probe a
  // command for the system port could launch a server instead of failing.
  if (port == kSystemServerPort) {
    if (!adb_port_answers(kSystemServerPort, probe)) {
      return fail(kSystemServerNotRunning);
    }
  } else if (port != kPrivateServerPort) {
    return fail(kUnsupportedTransport);
  }
  process::Command command{.program = endpoint.adb_path,
                           .args = {"-H", "127.0.0.1", "-P", std::to_string(port)}};
  command.kill_on_drop = false;
  apply_adb_environment(endpoint, command, port);
  return command;
}

Result<process::Command> endpoint_adb_command(const PackagedAdbEndpoint& endpoint,
                                              TransportRegistry& transports,
                                              const std::filesystem::path& requested_adb_path,
                                              std::optional<std::string_view> serial,
                                              const PortProbe& probe) {
  // Checked before the registry or a port is touched, so a foreign path fails without any probe.
  if (!shell::same_path(requested_adb_path, endpoint.adb_path)) {
    return fail(kOnlyPackagedAdb);
  }
  std::uint16_t port = 0;
  if (serial) {
    auto registered = transports.transport_port_for_serial(*serial);
    if (!registered)
      return fail(registered.error());
    port = *registered;
  } else {
    auto answering = serial_less_server_port(probe);
    if (!answering)
      return fail(answering.error());
    port = *answering;
  }
  // A port of 5037 chosen without a serial is probed a second time here. If the server stops
  // between the two probes, the error is kSystemServerNotRunning and not kNoActiveEndpoint.
  return adb_command_for_port(endpoint, port, probe);
}

namespace {

// Whether building a command for `serial` may probe a port, which blocks its thread for a moment:
// always, but for a phone registered on the private server, which is never probed.
bool adb_command_may_probe(TransportRegistry& transports, std::optional<std::string_view> serial) {
  if (!serial)
    return true;
  // A failed lookup also answers true: the build then runs on the pool, repeats the lookup and
  // returns its error.
  auto port = transports.transport_port_for_serial(*serial);
  return !port || *port != kPrivateServerPort;
}

} // namespace

boost::asio::awaitable<Result<process::Command>>
async_endpoint_adb_command(const PackagedAdbEndpoint& endpoint, TransportRegistry& transports,
                           std::filesystem::path requested_adb_path,
                           std::optional<std::string> serial, PortProbe probe) {
  // A view into the `serial` parameter, which is taken by value and so lives in the coroutine
  // frame. A reference parameter could dangle once the coroutine suspends.
  std::optional<std::string_view> phone;
  if (serial)
    phone = *serial;
  auto build = [&] {
    return endpoint_adb_command(endpoint, transports, requested_adb_path, phone, probe);
  };
  if (!adb_command_may_probe(transports, phone))
    co_return build();
  // The lambda refers to this frame's parameters and locals, so the frame has to stay suspended
  // here until the build has ended.
  co_return co_await async::run_blocking(build);
}

// The order is the preference: the system port is probed only when the private one is silent, so
// with both servers up the answer is 5038.
Result<std::uint16_t> serial_less_server_port(const PortProbe& probe) {
  if (adb_port_answers(kPrivateServerPort, probe))
    return kPrivateServerPort;
  if (adb_port_answers(kSystemServerPort, probe))
    return kSystemServerPort;
  return fail(kNoActiveEndpoint);
}

boost::asio::awaitable<Result<std::uint16_t>> async_serial_less_server_port(PortProbe probe) {
  co_return co_await async::run_blocking([&] { return serial_less_server_port(probe); });
}

Result<process::Command> packaged_adb_command(PrivateAdb& adb,
                                              const std::filesystem::path& requested_adb_path,
                                              std::optional<std::string_view> serial) {
  auto endpoint = packaged_adb_endpoint(adb);
  if (!endpoint)
    return fail(endpoint.error());
  return endpoint_adb_command(**endpoint, adb.transports(), requested_adb_path, serial,
                              adb.probe());
}

boost::asio::awaitable<Result<process::Command>>
async_packaged_adb_command(PrivateAdb& adb, std::filesystem::path requested_adb_path,
                           std::optional<std::string> serial) {
  auto endpoint = packaged_adb_endpoint(adb);
  if (!endpoint)
    co_return fail(endpoint.error());
  // Awaited here instead of handing the inner awaitable back, because the inner coroutine takes
  // the endpoint by reference and `endpoint` must stay alive in this frame until it finishes.
  co_return co_await async_endpoint_adb_command(
      **endpoint, adb.transports(), std::move(requested_adb_path), std::move(serial), adb.probe());
}

} // namespace kavro::adb
