#pragma once

// The engine's adb: one bounded adb command for a phone, the adb port forward through which the
// host reaches a server, and starting and stopping server processes.

#include "adb/private_adb.hpp"
#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::mirror {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kServerTestLimit = 5s;
inline constexpr std::chrono::seconds kServerPushLimit = 30s;
inline constexpr std::chrono::seconds kForwardLimit = 10s;
inline constexpr std::chrono::seconds kForwardRemovalLimit = 5s;
inline constexpr std::chrono::seconds kScreenSizeLimit = 5s;
inline constexpr std::chrono::seconds kPasteKeyLimit = 3s;

// adb "-s" serial and `args` through the broker, under `limit`; standard output with white space
// removed at both ends. A path that names no file reads "adb command failed: adb binary
// missing: <path>"; every other failure carries the adb error's text.
boost::asio::awaitable<ScrcpyResult<std::string>> run_scrcpy_adb(std::chrono::nanoseconds limit,
                                                                 adb::AdbTool adb,
                                                                 std::string serial,
                                                                 std::vector<std::string> args);

// The packaged adb command for the phone, ready for "-s", the serial and the rest. Choosing the
// phone's server may probe a port: that happens off the runtime threads.
boost::asio::awaitable<ScrcpyResult<process::Command>> scrcpy_adb_command(adb::AdbTool adb,
                                                                          std::string serial);

// A free TCP port of 127.0.0.1 at this moment (nothing holds it afterwards).
ScrcpyResult<std::uint16_t> reserve_local_port();

// "forward" "tcp:<port>" "localabstract:scrcpy_<id>" (10 s).
boost::asio::awaitable<ScrcpyResult<void>> create_adb_forward(adb::AdbTool adb, std::string serial,
                                                              std::uint16_t port,
                                                              std::uint32_t session_id);
// "forward" "--remove" "tcp:<port>" (5 s), its outcome returned.
boost::asio::awaitable<ScrcpyResult<void>>
try_remove_adb_forward(adb::AdbTool adb, std::string serial, std::uint16_t port);
// The same with the outcome ignored.
boost::asio::awaitable<void> remove_adb_forward(adb::AdbTool adb, std::string serial,
                                                std::uint16_t port);
// A started server: its process, and the adb command of the phone's server that started it
// (before "-s" and the serial). The server's forward lives on that server.
struct StartedServer {
  process::Child process;
  process::Command phone_adb;
};

// Starts the removal through `phone_adb`, the command of the server the forward was made on,
// and waits for nothing: for teardown, which runs wherever a session is dropped, on threads that
// serve other phones too. The removal is handed to the spawner unattended, with its 5 s limit;
// nothing is looked up or probed again.
void start_adb_forward_removal(const process::Command& phone_adb, std::string_view serial,
                               std::uint16_t port) noexcept;

// adb "-s" serial "shell" and `command_line` as one argument: the one-line form of a launch.
// The child discards its three streams and is killed when its handle is dropped.
boost::asio::awaitable<ScrcpyResult<StartedServer>>
spawn_adb_shell(adb::AdbTool adb, std::string serial, std::string command_line);
// adb "-s" serial "shell" and each launch word as an argument of its own, same settings.
boost::asio::awaitable<ScrcpyResult<StartedServer>>
spawn_scrcpy_server(adb::AdbTool adb, std::string serial, std::vector<std::string> words);

// A server started behind a fresh forward.
struct ForwardedServer {
  StartedServer server;
  std::uint16_t port = 0;
  std::uint32_t session_id = 0;
};

// Reserves a port, draws a session identifier, creates the forward, then starts the server with
// the option set `options` makes of the identifier (argument-list form). A server that cannot be
// started has its forward removed first.
boost::asio::awaitable<ScrcpyResult<ForwardedServer>>
start_forwarded_server(adb::AdbTool adb, std::string serial,
                       std::vector<std::string> (*options)(std::uint32_t session_id));

// Kills the server process and waits for its end.
boost::asio::awaitable<ScrcpyResult<void>> stop_scrcpy_process(const process::Child& server);
// Whether the server process still runs; the process-error kind when it cannot be asked.
ScrcpyResult<bool> server_still_running(const process::Child& server);

} // namespace kavro::mirror
