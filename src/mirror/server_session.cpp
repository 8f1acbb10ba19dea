/*
 * Ends a started server together with its adb forward when the record that owns them goes away. A
 * live flag moves along with the record, so a moved-from one has nothing left to clean up, and a
 * second teardown returns at once.
 */
#include "mirror/server_session.hpp"

#include <utility>

namespace kavro::mirror {

ServerSession::ServerSession(StartedServer server, adb::AdbTool adb, std::string serial,
                             std::uint16_t port)
    : server_(std::move(server)), adb_(std::move(adb)), serial_(std::move(serial)), port_(port),
      live_(true) {}

ServerSession::ServerSession(ServerSession&& other) noexcept
    : server_(std::move(other.server_)), adb_(std::move(other.adb_)),
      serial_(std::move(other.serial_)), port_(other.port_),
      live_(std::exchange(other.live_, false)) {}

ServerSession& ServerSession::operator=(ServerSession&& other) noexcept {
  if (this != &other) {
    // The old server has to go before the members are overwritten, because teardown reads its
    // process, serial and port from them.
    teardown();
    server_ = std::move(other.server_);
    adb_ = std::move(other.adb_);
    serial_ = std::move(other.serial_);
    port_ = other.port_;
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

void ServerSession::teardown() noexcept {
  if (!std::exchange(live_, false))
    return;
  if (server_.process.valid())
    (void)server_.process.kill();
  start_adb_forward_removal(server_.phone_adb, serial_, port_);
}

boost::asio::awaitable<ScrcpyResult<void>> stop_scrcpy_server(VideoServerSession session) {
  // Both steps run before either result is looked at, so a failed stop does not skip the forward's
  // removal. `session` is still live afterwards, so its destructor runs teardown as well, also
  // when the coroutine is dropped halfway.
  auto stopped = co_await stop_scrcpy_process(session.server.server());
  auto removed = co_await try_remove_adb_forward(session.server.adb(), session.server.serial(),
                                                 session.server.port());
  if (!stopped)
    co_return fail(stopped.error());
  if (!removed)
    co_return fail(removed.error());
  co_return ScrcpyResult<void>{};
}

} // namespace kavro::mirror
