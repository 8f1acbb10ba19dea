/*
 * Starts the private adb server as a child process and ends it again. A start first proves that
 * the port can be listened on, then spawns adb in the endpoint's environment; its failures come
 * back as error text. Stopping kills a child that still runs and waits for its exit status. The
 * coroutine form of the start moves the blocking work off the caller's thread.
 */
#include "adb/private_server.hpp"

#include "adb/adb_command.hpp"
#include "core/async/runtime.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/process/spawn.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace kavro::adb {
namespace {

// Binds and listens on the endpoint's address and port, then closes the listener again: the
// program never starts a server on a port that something else already holds.
Status check_port_free(const PackagedAdbEndpoint& endpoint) {
  fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener)
    return fail(std::strerror(errno));
  // Without it a restart within a minute of the previous server fails on TIME_WAIT connections.
  const int reuse = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return fail(std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address.to_uint());
  // Both steps are needed: with SO_REUSEADDR, Linux can let two sockets bind one port while
  // neither listens, and the conflict then shows only at listen.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return fail(std::strerror(errno));
  }
  return {};
}

} // namespace

Result<process::Child> spawn_private_adb_server(const PackagedAdbEndpoint& endpoint) {
  if (auto free = check_port_free(endpoint); !free)
    return fail(free.error());
  // "nodaemon" keeps the server in the foreground, so the child held here is the server itself and
  // killing it ends the server.
  process::Command command{
      .program = endpoint.adb_path,
      .args = {"-L", "tcp:" + std::to_string(endpoint.port), "server", "nodaemon"},
      .stdin_mode = process::InputMode::null,
      .stdout_mode = process::OutputMode::null,
      .stderr_mode = process::ErrorOutputMode::null,
      .kill_on_drop = true};
  apply_adb_environment(endpoint, command, endpoint.port);
  auto child = process::spawn(std::move(command));
  if (!child)
    return fail(child.error().text());
  return std::move(*child);
}

Result<process::Child> spawn_private_adb_server(PrivateAdb& adb) {
  auto endpoint = packaged_adb_endpoint(adb);
  if (!endpoint)
    return fail(endpoint.error());
  return spawn_private_adb_server(**endpoint);
}

boost::asio::awaitable<Result<process::Child>>
async_spawn_private_adb_server(const PackagedAdbEndpoint& endpoint) {
  // The endpoint is captured by reference, so the caller must keep it alive until the awaited call
  // has finished.
  co_return co_await async::run_blocking([&] { return spawn_private_adb_server(endpoint); });
}

Result<bool> child_still_running(const process::Child& child) {
  auto status = child.try_wait();
  if (!status)
    return fail(status.error().text());
  // try_wait gives an exit status only once the child has ended; no status means it still runs.
  return !status->has_value();
}

boost::asio::awaitable<Result<process::ExitStatus>>
terminate_child_and_wait(const process::Child& child) {
  auto running = child_still_running(child);
  if (!running)
    co_return fail(running.error());
  if (*running) {
    if (auto killed = child.kill(); !killed)
      co_return fail(killed.error().text());
  }
  // Also awaited when the child had already ended, so the caller gets its exit status either way.
  // The child must outlive this coroutine, which holds only a reference.
  auto status = co_await child.async_wait();
  if (!status)
    co_return fail(status.error().text());
  co_return *status;
}

} // namespace kavro::adb
