/*
 * Runs adb for the engine in two ways. Short commands go through run_scrcpy_adb, which gives each
 * its time limit and trims its output; server processes are spawned from the command that
 * scrcpy_adb_command prepares and live as long as their handle. start_forwarded_server joins both:
 * port, identifier, forward, then server. The command kept in StartedServer lets a later teardown
 * remove the forward on the same adb server without looking it up again.
 */
#include "mirror/scrcpy_adb.hpp"

#include "adb/adb_command.hpp"
#include "adb/runner.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/process/spawn.hpp"
#include "core/text/utf8.hpp"
#include "mirror/launch_options.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

std::string tcp_word(std::uint16_t port) {
  return fmt::format("tcp:{}", port);
}

std::string system_text(int error_number) {
  return std::strerror(error_number);
}

// The server's process settings: nothing read from or written to it, killed when dropped.
process::Command server_command(process::Command command, std::string_view serial,
                                std::vector<std::string> shell_words) {
  // Order matters to adb: the phone is chosen before "shell", and what follows "shell" is the
  // command for the phone.
  command.args.push_back("-s");
  command.args.emplace_back(serial);
  command.args.push_back("shell");
  command.args.insert(command.args.end(), std::make_move_iterator(shell_words.begin()),
                      std::make_move_iterator(shell_words.end()));
  command.stdin_mode = process::InputMode::null;
  command.stdout_mode = process::OutputMode::null;
  command.stderr_mode = process::ErrorOutputMode::null;
  command.kill_on_drop = true;
  return command;
}

} // namespace

asio::awaitable<ScrcpyResult<std::string>> run_scrcpy_adb(std::chrono::nanoseconds limit,
                                                          adb::AdbTool adb, std::string serial,
                                                          std::vector<std::string> args) {
  auto client = co_await adb::AdbClient::async_create(std::move(adb), limit);
  if (!client)
    co_return fail(ScrcpyError::adb_command(client.error()));
  auto output =
      co_await adb::run_adb_for_serial(std::move(*client), std::move(serial), std::move(args));
  if (!output)
    co_return fail(ScrcpyError::adb_command(output.error()));
  co_return std::string(text::trim(*output));
}

asio::awaitable<ScrcpyResult<process::Command>> scrcpy_adb_command(adb::AdbTool adb,
                                                                   std::string serial) {
  // The broker is dereferenced without a check, so adb.adb must be set; only the path is moved out
  // of the tool.
  auto command = co_await adb::async_packaged_adb_command(*adb.adb, std::move(adb.adb_path),
                                                          std::move(serial));
  if (!command)
    co_return fail(ScrcpyError::adb_command(command.error().message));
  co_return std::move(*command);
}

// Binds a loopback socket to learn a free port, then gives it up: the descriptor closes on return,
// which leaves the port for adb to bind when the forward is created.
ScrcpyResult<std::uint16_t> reserve_local_port() {
  fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The error text is made before the listener's destructor runs, so closing the descriptor cannot
  // change errno first. The same holds for the two returns below.
  if (!listener)
    return fail(ScrcpyError::not_ready(system_text(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port; getsockname below reads back which one it gave.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(ScrcpyError::not_ready(system_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(ScrcpyError::not_ready(system_text(errno)));
  }
  // The port is stored in network byte order. Without the conversion, 8080 (hex 1f90) would read
  // as 36895 (hex 901f) on a little-endian machine.
  return ntohs(address.sin_port);
}

asio::awaitable<ScrcpyResult<void>> create_adb_forward(adb::AdbTool adb, std::string serial,
                                                       std::uint16_t port,
                                                       std::uint32_t session_id) {
  auto created =
      co_await run_scrcpy_adb(kForwardLimit, std::move(adb), std::move(serial),
                              {"forward", tcp_word(port), session_socket_name(session_id)});
  if (!created)
    co_return fail(created.error());
  co_return ScrcpyResult<void>{};
}

asio::awaitable<ScrcpyResult<void>> try_remove_adb_forward(adb::AdbTool adb, std::string serial,
                                                           std::uint16_t port) {
  auto removed = co_await run_scrcpy_adb(kForwardRemovalLimit, std::move(adb), std::move(serial),
                                         {"forward", "--remove", tcp_word(port)});
  if (!removed)
    co_return fail(removed.error());
  co_return ScrcpyResult<void>{};
}

asio::awaitable<void> remove_adb_forward(adb::AdbTool adb, std::string serial, std::uint16_t port) {
  (void)co_await try_remove_adb_forward(std::move(adb), std::move(serial), port);
}

void start_adb_forward_removal(const process::Command& phone_adb, std::string_view serial,
                               std::uint16_t port) noexcept {
  // Copying the command and building its words can throw, and an exception leaving a noexcept
  // function would end the program.
  try {
    // Works on a copy, since the caller's command has to stay free of "-s" and the serial for
    // further use.
    process::Command removal = phone_adb;
    removal.args.insert(removal.args.end(),
                        {"-s", std::string(serial), "forward", "--remove", tcp_word(port)});
    removal.stdin_mode = process::InputMode::null;
    removal.stdout_mode = process::OutputMode::null;
    removal.stderr_mode = process::ErrorOutputMode::null;
    process::spawn_unattended(std::move(removal), kForwardRemovalLimit);
  } catch (...) {
    // Teardown never fails towards whoever drops a session: without memory for the command the
    // forward stays until the phone's server forgets it.
  }
}

asio::awaitable<ScrcpyResult<StartedServer>> spawn_adb_shell(adb::AdbTool adb, std::string serial,
                                                             std::string command_line) {
  std::vector<std::string> words;
  // The whole line is a single word here, so it takes the same path and gets the same process
  // settings as a word list.
  words.push_back(std::move(command_line));
  co_return co_await spawn_scrcpy_server(std::move(adb), std::move(serial), std::move(words));
}

asio::awaitable<ScrcpyResult<StartedServer>>
spawn_scrcpy_server(adb::AdbTool adb, std::string serial, std::vector<std::string> words) {
  auto command = co_await scrcpy_adb_command(adb, serial);
  if (!command)
    co_return fail(command.error());
  // server_command receives a copy of the command and adds the serial and shell words to that
  // copy. The original stays bare and is moved into the result below, ready for the forward's
  // removal.
  auto child = co_await process::async_spawn(server_command(*command, serial, std::move(words)));
  if (!child)
    co_return fail(ScrcpyError::process(child.error().text()));
  co_return StartedServer{std::move(*child), std::move(*command)};
}

asio::awaitable<ScrcpyResult<ForwardedServer>>
start_forwarded_server(adb::AdbTool adb, std::string serial,
                       std::vector<std::string> (*options)(std::uint32_t session_id)) {
  auto port = reserve_local_port();
  if (!port)
    co_return fail(port.error());
  const std::uint32_t session_id = draw_session_id();
  // The forward can be made before the server runs, as adb does not need the phone's socket to
  // exist yet. After success, removing it is up to the caller.
  if (auto forwarded = co_await create_adb_forward(adb, serial, *port, session_id); !forwarded) {
    co_return fail(forwarded.error());
  }
  auto server = co_await spawn_scrcpy_server(adb, serial, launch_words(options(session_id)));
  if (!server) {
    // The removal is awaited but its outcome dropped, so the caller learns why the server did not
    // start and not how the cleanup went.
    co_await remove_adb_forward(adb, serial, *port);
    co_return fail(server.error());
  }
  co_return ForwardedServer{std::move(*server), *port, session_id};
}

asio::awaitable<ScrcpyResult<void>> stop_scrcpy_process(const process::Child& server) {
  // A failed kill returns at once, because waiting for a process that was not killed might not
  // end.
  if (auto killed = server.kill(); !killed) {
    co_return fail(ScrcpyError::process(killed.error().text()));
  }
  auto ended = co_await server.async_wait();
  if (!ended)
    co_return fail(ScrcpyError::process(ended.error().text()));
  co_return ScrcpyResult<void>{};
}

ScrcpyResult<bool> server_still_running(const process::Child& server) {
  auto status = server.try_wait();
  if (!status)
    return fail(ScrcpyError::process(status.error().text()));
  // Two levels are read here: the outer result says whether the process could be asked, the inner
  // value is empty while it still runs. An exit status of any kind therefore gives false.
  return !status->has_value();
}

} // namespace kavro::mirror
