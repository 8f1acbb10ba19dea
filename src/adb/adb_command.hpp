#pragma once

// The builder of every adb command line the program runs: which ADB server it talks to, the
// fixed global options, and the environment that keeps each adb child inside the endpoint
// folder, away from any other adb installation and from this program's own secrets.

#include "adb/packaged_endpoint.hpp"
#include "adb/port_probe.hpp"
#include "adb/transport_registry.hpp"
#include "core/process/command.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::adb {

inline constexpr std::string_view kOnlyPackagedAdb = "Only packaged Kavro ADB is permitted";
inline constexpr std::string_view kNoActiveEndpoint = "No active ADB endpoint";
inline constexpr std::string_view kSystemServerNotRunning =
    "System ADB server is not already running";
inline constexpr std::string_view kUnsupportedTransport = "Unsupported ADB transport";

// Sets the child environment of an adb process talking to the server on `port`: the inherited
// environment without the variables that would pick a device, leak the host's credential or
// signaling address, or point at another server, and with adb's home, keys, log and temporary
// folders inside the endpoint folder.
void apply_adb_environment(const PackagedAdbEndpoint& endpoint, process::Command& command,
                           std::uint16_t port);

// The endpoint's adb with "-H", "127.0.0.1", "-P", port and the child environment. 5037 must have
// a system server of this user answering now; 5038 is not probed; other ports are refused. The
// standard streams are left as the process defaults and the child is not killed when its handle
// is dropped: each caller sets both for its own use.
Result<process::Command> adb_command_for_port(const PackagedAdbEndpoint& endpoint,
                                              std::uint16_t port, const PortProbe& probe = {});

// The command for `requested_adb_path`, which must be the endpoint's own adb. With a serial it
// goes to the server `transports` registered for that serial; without one to 5038 if it answers,
// else to 5037 if that answers. The serial itself is not put on the command line.
Result<process::Command> endpoint_adb_command(const PackagedAdbEndpoint& endpoint,
                                              TransportRegistry& transports,
                                              const std::filesystem::path& requested_adb_path,
                                              std::optional<std::string_view> serial,
                                              const PortProbe& probe);

// endpoint_adb_command for a coroutine, so that no runtime thread waits on a probe: a build that
// may probe runs on the blocking pool of the runtime that runs the caller, the others in place (a
// phone of the private server: its commands are the many short ones that would otherwise each
// pay two thread hops). `endpoint` and `transports` outlive the await.
boost::asio::awaitable<Result<process::Command>>
async_endpoint_adb_command(const PackagedAdbEndpoint& endpoint, TransportRegistry& transports,
                           std::filesystem::path requested_adb_path,
                           std::optional<std::string> serial, PortProbe probe);

// The server a command without a serial goes to: 5038 if it answers, else 5037 if that answers,
// else "No active ADB endpoint". A phone that such a command attaches (`adb connect`) is served
// by that server, so its serial is registered for it.
Result<std::uint16_t> serial_less_server_port(const PortProbe& probe);
// The same for a coroutine, its probes on the blocking pool of the runtime that runs the caller.
boost::asio::awaitable<Result<std::uint16_t>> async_serial_less_server_port(PortProbe probe);

// The same on the private adb's endpoint, registry and notice, or "Kavro ADB endpoint is
// uninitialized".
Result<process::Command> packaged_adb_command(PrivateAdb& adb,
                                              const std::filesystem::path& requested_adb_path,
                                              std::optional<std::string_view> serial);
// The same for a coroutine, built as async_endpoint_adb_command builds.
boost::asio::awaitable<Result<process::Command>>
async_packaged_adb_command(PrivateAdb& adb, std::filesystem::path requested_adb_path,
                           std::optional<std::string> serial);

} // namespace kavro::adb
