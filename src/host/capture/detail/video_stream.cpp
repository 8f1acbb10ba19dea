/*
 * Brings up a raw video server on a phone and returns it as a session together with its connected
 * socket. Both public starts check their settings, let place_and_forward() prepare phone and port,
 * build the launch options from the session id they get back, and end in launch_raw_video(). Once
 * the forward exists, launch_raw_video() is responsible for it: it removes the forward on each
 * failure and passes it on to the session on success.
 */
#include "host/capture/detail/video_stream.hpp"

#include "core/text/utf8.hpp"
#include "host/capture/detail/server_start.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/server_file.hpp"
#include "mirror/video_readiness.hpp"

#include <system_error>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using mirror::ScrcpyError;

// The server started behind `forwarded` with `options`, up to its first byte on a no-delay
// socket; on failure its process is stopped and the forward removed.
asio::awaitable<mirror::ScrcpyResult<mirror::VideoServerSession>>
launch_raw_video(adb::AdbTool adb, std::string serial, ForwardedPort forwarded,
                 std::vector<std::string> options, std::chrono::nanoseconds ready_limit) {
  const auto port = forwarded.port;
  auto server = co_await mirror::spawn_adb_shell(adb, serial, mirror::launch_line(options));
  if (!server) {
    // No server was started, so the forward is all there is to undo.
    co_await mirror::remove_adb_forward(adb, serial, port);
    co_return mirror::fail(server.error());
  }
  // The wait also receives the server's process, and connects to the phone through the forwarded
  // port on the loopback address.
  auto socket = co_await mirror::wait_for_video_stream(
      ready_limit, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
      server->process);
  boost::system::error_code no_delay;
  if (socket)
    socket->set_option(asio::ip::tcp::no_delay(true), no_delay);
  // A missing socket and a refused no-delay option share one cleanup. The process is stopped
  // before its forward goes, and the error is chosen last, because the no-delay error means
  // something only when there is a socket.
  if (!socket || no_delay) {
    (void)co_await mirror::stop_scrcpy_process(server->process);
    co_await mirror::remove_adb_forward(adb, serial, port);
    if (!socket)
      co_return mirror::fail(socket.error());
    co_return mirror::fail(ScrcpyError::not_ready(no_delay.message()));
  }
  // The session takes over the server and the details needed to find its forward again; nothing is
  // cleaned up here after this point.
  co_return mirror::VideoServerSession{mirror::ServerSession(std::move(*server), adb, serial, port),
                                       std::move(*socket)};
}

// Both ends of each range are allowed. An absent frame rate passes, while a given one of 0 or 121
// fails; a key frame interval of 1 or 10 passes, 0 or 11 fails.
bool valid_experiment_options(const std::string& serial,
                              const mirror::EncoderExperimentCase& options) {
  return !text::is_blank(serial) && options.max_size != 0 &&
         (!options.max_fps || (*options.max_fps >= 1 && *options.max_fps <= 120)) &&
         options.bit_rate >= 100000 && options.bit_rate <= 50000000 &&
         options.key_frame_interval >= 1 && options.key_frame_interval <= 10;
}

} // namespace

asio::awaitable<mirror::ScrcpyResult<mirror::VideoServerSession>>
start_video_stream(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                   stdfs::path server_path, mirror::VideoStreamConfig config) {
  // Settings are checked before the phone is touched, so a bad configuration costs no server
  // placement.
  if (auto valid = mirror::validate_video_stream_config(config); !valid)
    co_return mirror::fail(valid.error());
  auto forwarded = co_await place_and_forward(push_locks, adb, server_path, config.adb_serial);
  if (!forwarded)
    co_return mirror::fail(forwarded.error());
  // The options can be built only now, since they need the session id that the forward was created
  // with.
  auto options = mirror::video_capture_options(forwarded->session_id, config);
  co_return co_await launch_raw_video(std::move(adb), config.adb_serial, *forwarded,
                                      std::move(options), config.startup_timeout);
}

asio::awaitable<mirror::ScrcpyResult<mirror::VideoServerSession>>
start_experiment_video_stream(mirror::ScrcpyServerPushLocks& push_locks, adb::AdbTool adb,
                              stdfs::path server_path, std::string serial,
                              mirror::EncoderExperimentCase options,
                              std::chrono::nanoseconds ready_limit) {
  // place_and_forward() checks the files again; the early check makes a missing tool win over
  // invalid options when both apply.
  if (auto present = co_await mirror::check_tool_files(adb.adb_path, server_path); !present)
    co_return mirror::fail(present.error());
  if (!valid_experiment_options(serial, options))
    co_return mirror::fail(ScrcpyError::not_ready(std::string(kInvalidExperimentOptions)));
  // An absent encoder name is accepted; only a given one has to pass the name check.
  if (options.encoder && !mirror::is_encoder_name(*options.encoder))
    co_return mirror::fail(ScrcpyError::not_ready(std::string(mirror::kInvalidVideoEncoderName)));
  auto forwarded = co_await place_and_forward(push_locks, adb, server_path, serial);
  if (!forwarded)
    co_return mirror::fail(forwarded.error());
  auto words = mirror::encoder_experiment_options(forwarded->session_id, options);
  co_return co_await launch_raw_video(std::move(adb), std::move(serial), *forwarded,
                                      std::move(words), ready_limit);
}

} // namespace kavro::host
