/*
 * Sets a phone's clipboard through a server started for just that purpose, then presses the paste
 * key. set_clipboard_via_temporary_server gets the server onto the phone, starts it behind an adb
 * forward and hands it to await_dummy_byte, which returns a connection once the server has
 * answered on it. One message and its acknowledgement follow, and the server is stopped before
 * their outcome is looked at. Once the TemporaryServer exists, a return must come after the
 * removal of the forward, done either in await_dummy_byte or through stop().
 */
#include "mirror/detail/temporary_clipboard.hpp"

#include "core/async/time.hpp"
#include "mirror/control_messages.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/placement.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_file.hpp"

#include <array>

namespace kavro::mirror {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// The forwarded server of one call.
struct TemporaryServer {
  adb::AdbTool adb;
  std::string serial;
  std::uint16_t port = 0;
  process::Child process;

  // Ends the process (errors ignored), then removes the forward.
  asio::awaitable<void> stop() {
    // The exit is awaited only if the kill succeeded; otherwise the wait could last as long as the
    // server runs.
    if (process.kill())
      (void)co_await process.async_wait();
    co_await remove_adb_forward(adb, serial, port);
  }
};

// Connects until a connection gives the dummy byte; on failure the server is stopped or at least
// its forward removed, as the cause demands.
asio::awaitable<ScrcpyResult<tcp::socket>>
await_dummy_byte(TemporaryServer& server, const TemporaryClipboardLimits& limits) {
  // Taken on entry, just after the server was started, so the time spent pushing it does not count
  // against the readiness limit.
  const auto spawned_at = async::Clock::now();
  auto elapsed = [spawned_at] { return async::Clock::now() - spawned_at; };
  for (;;) {
    // With an adb forward the host port can accept a connection before anything listens on the
    // phone, so connecting proves nothing until the byte arrives.
    auto connected = co_await connect_loopback(server.port);
    if (!connected) {
      if (elapsed() >= limits.readiness) {
        co_await server.stop();
        co_return fail(ScrcpyError::not_ready(connected.error()));
      }
      // An error means the state could not be learned, false that the server has ended. Both cases
      // remove just the forward, without a kill.
      auto running = server_still_running(server.process);
      if (!running || !*running) {
        co_await remove_adb_forward(server.adb, server.serial, server.port);
        if (!running)
          co_return fail(running.error());
        co_return fail(ScrcpyError::not_ready(std::string(kClipboardControlUnavailable)));
      }
      co_await async::sleep(limits.retry_pause);
      continue;
    }
    const bool ready = co_await read_one_byte_within(*connected, limits.byte_wait);
    if (ready)
      co_return std::move(*connected);
    boost::system::error_code ignored;
    connected->close(ignored);
    // The limit is looked at between attempts, not during one: with the defaults, an attempt begun
    // at 9.9 s may wait a second for its byte and give up at 10.9 s.
    if (elapsed() < limits.readiness) {
      co_await async::sleep(limits.retry_pause);
      continue;
    }
    co_await server.stop();
    co_return fail(ScrcpyError::not_ready(std::string(kClipboardControlNotReady)));
  }
}

asio::awaitable<Status> exchange(tcp::socket& connection, std::span<const std::uint8_t> message,
                                 std::uint64_t sequence) {
  if (auto written = co_await write_all(connection, message); !written)
    co_return written;
  std::array<std::uint8_t, 9> ack{};
  if (auto read = co_await read_exact(connection, ack); !read)
    co_return read;
  std::uint64_t acknowledged = 0;
  for (std::size_t i = 1; i < ack.size(); ++i)
    acknowledged = (acknowledged << 8) | ack[i];
  // Type and number must both match: sequence 258 comes back as 01, six zero bytes, then 01 02. If
  // the server sends a clipboard text first, its first nine bytes are read in place of the
  // acknowledgement and fail here.
  if (ack[0] != 1 || acknowledged != sequence)
    co_return fail(kInvalidClipboardAck);
  co_return Status{};
}

} // namespace

asio::awaitable<TimedStatus> send_clipboard_and_await_ack(tcp::socket& connection,
                                                          std::span<const std::uint8_t> message,
                                                          std::uint64_t sequence,
                                                          std::chrono::nanoseconds limit) {
  co_return co_await within_deadline(limit, exchange(connection, message, sequence));
}

asio::awaitable<ScrcpyResult<void>>
set_clipboard_via_temporary_server(ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                                   stdfs::path server_path, std::string serial, std::string text,
                                   TemporaryClipboardLimits limits) {
  if (auto present = co_await check_tool_files(adb.adb_path, server_path); !present) {
    co_return fail(present.error());
  }
  // Tested before the server is pushed or started, so an unfit text costs no such work.
  if (!control_text_fits(text)) {
    co_return fail(ScrcpyError::process(std::string(kInvalidClipboardText)));
  }
  if (auto placed = co_await ensure_scrcpy_server_on_device(push_locks, adb, server_path, serial);
      !placed) {
    co_return fail(placed.error());
  }
  auto started = co_await start_forwarded_server(adb, serial, temporary_clipboard_options);
  if (!started)
    co_return fail(started.error());
  TemporaryServer server{adb, serial, started->port, std::move(started->server.process)};
  auto connection = co_await await_dummy_byte(server, limits);
  // On failure await_dummy_byte has already cleaned up, so stop() is not called here.
  if (!connection)
    co_return fail(connection.error());

  const std::uint64_t sequence = draw_clipboard_sequence();
  const auto message = encode_set_clipboard(text, sequence, false);
  // The result is kept and tested only after the server is gone; returning at once on failure
  // would skip stop() and leave the forward in place.
  auto exchanged =
      co_await send_clipboard_and_await_ack(*connection, message, sequence, limits.exchange);
  boost::system::error_code ignored;
  // Ends the sending side only, so the other end can see that no more input comes while the socket
  // itself stays open until after the stop.
  connection->shutdown(tcp::socket::shutdown_send, ignored);
  co_await async::sleep(limits.linger);
  co_await server.stop();
  connection->close(ignored);

  if (!exchanged) {
    co_return fail(ScrcpyError::not_ready(exchanged.error().timed_out
                                              ? std::string(kClipboardAckTimedOut)
                                              : exchanged.error().io_error));
  }
  // Reached only after a matching acknowledgement. A failure here fails the call although the new
  // text was already acknowledged.
  auto pasted =
      co_await run_scrcpy_adb(kPasteKeyLimit, adb, serial, {"shell", "input", "keyevent", "279"});
  if (!pasted)
    co_return fail(pasted.error());
  co_return ScrcpyResult<void>{};
}

} // namespace kavro::mirror
