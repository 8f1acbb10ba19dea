/*
 * Starts a phone's video server through adb and connects to it over a forwarded loopback port. The
 * forward has to exist before the process is spawned, and the process before the wait for its
 * stream. From the forward on, a failing step takes back what was set up before it returns its
 * error; success hands process, port and socket to one session.
 */
#include "host/capture/video_stream.hpp"

#include "host/capture/server_start.hpp"
#include "mirror/launch_options.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/video_readiness.hpp"

#include <system_error>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using mirror::ScrcpyError;

} // namespace

asio::awaitable<mirror::ScrcpyResult<VideoStream>>
start_video_stream(stdfs::path adb_path, stdfs::path server_path,
                   mirror::VideoStreamConfig config) {
  if (auto valid = mirror::validate_video_stream_config(config); !valid)
    co_return mirror::fail(valid.error());
  auto forwarded = co_await place_and_forward(adb_path, server_path, config.adb_serial);
  if (!forwarded)
    co_return mirror::fail(forwarded.error());
  const auto port = forwarded->port;
  const auto session_id = forwarded->session_id;

  auto process = mirror::spawn_adb_shell(
      adb_path, config.adb_serial,
      mirror::launch_line(mirror::video_capture_options(session_id, config)));
  // No process exists here, so only the forward is taken back.
  if (!process) {
    co_await mirror::remove_adb_forward(adb_path, config.adb_serial, port);
    co_return mirror::fail(process.error());
  }
  auto socket = co_await mirror::wait_for_video_stream(
      config.startup_timeout, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
      *process);
  boost::system::error_code no_delay;
  if (socket)
    socket->set_option(asio::ip::tcp::no_delay(true), no_delay);
  // no_delay stays clear when there is no socket, so the socket's own error is tested first below.
  if (!socket || no_delay) {
    (void)co_await mirror::stop_scrcpy_process(*process);
    co_await mirror::remove_adb_forward(adb_path, config.adb_serial, port);
    if (!socket)
      co_return mirror::fail(socket.error());
    co_return mirror::fail(ScrcpyError::not_ready(no_delay.message()));
  }
  co_return VideoStream{
      mirror::ServerSession(std::move(*process), adb_path, config.adb_serial, port),
      std::move(*socket)};
}

} // namespace kavro::host
