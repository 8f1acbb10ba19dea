#pragma once

// A running server owned by one session record. Whenever a record is dropped its teardown runs
// without waiting: the server process is killed and the removal of its adb forward is started on
// the server the start went through.

#include "adb/private_adb.hpp"
#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "mirror/scrcpy_adb.hpp"
#include "mirror/scrcpy_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kavro::mirror {

class ServerSession {
public:
  ServerSession(StartedServer server, adb::AdbTool adb, std::string serial, std::uint16_t port);
  ServerSession(ServerSession&& other) noexcept;
  ServerSession& operator=(ServerSession&& other) noexcept;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;
  ~ServerSession() { teardown(); }

  [[nodiscard]] const process::Child& server() const { return server_.process; }
  [[nodiscard]] const adb::AdbTool& adb() const { return adb_; }
  [[nodiscard]] const std::string& serial() const { return serial_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Kills the server (a failure is ignored) and starts the forward's removal; once only.
  void teardown() noexcept;

private:
  StartedServer server_;
  adb::AdbTool adb_;
  std::string serial_;
  std::uint16_t port_ = 0;
  bool live_ = false;
};

// The video server of the video capture and of the encoder experiments.
struct VideoServerSession {
  ServerSession server;
  boost::asio::ip::tcp::socket video_socket;
};

// The audio server of the audio capture.
struct AudioServerSession {
  ServerSession server;
  boost::asio::ip::tcp::socket audio_socket;
};

// Stops the process, removes the forward (5 s) whatever that gave, then discards the session.
// The stop's failure if any, else the removal's, else success.
boost::asio::awaitable<ScrcpyResult<void>> stop_scrcpy_server(VideoServerSession session);

} // namespace kavro::mirror
