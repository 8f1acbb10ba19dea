#pragma once

// The loopback H.264 stream of a USB phone: a WebSocket server on 127.0.0.1 that sends the
// phone's shared video to one client, one binary message per access unit (the capture's cached
// keyframe first, then live units from a live keyframe on). Any local process and any browser
// page can reach a loopback port, so the URL carries a random token and the client must come
// from the front end's page: every connection of the window is read side by side, the first with
// the token is served, other requests get 403 and the rest are closed once it is in. A
// connection of the window may send its request a little after the window; only so many are
// read at once (a new one makes the oldest give way), and an accept that fails for want of
// descriptors does not close the listener.

#include "core/async/task.hpp"
#include "core/result.hpp"
#include "host/capture/host_runtime.hpp"
#include "local/local_context.hpp"
#include "shell/app_origin.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

namespace kavro::local {

inline constexpr std::chrono::seconds kLoopbackClientWait{15};
inline constexpr std::chrono::seconds kLoopbackRequestWait{15};
inline constexpr std::size_t kLoopbackScreenedConnections = 16;
inline constexpr std::chrono::milliseconds kLoopbackAcceptRetry{100};
// 128 bits: the token in the URL's path.
inline constexpr std::size_t kLoopbackTokenBytes = 16;

struct LoopbackStreamSettings {
  // How long the server takes connections, from its start; the port is closed after it.
  std::chrono::nanoseconds client_wait = kLoopbackClientWait;
  // How long a connection taken within that window has, from when it was taken, to send its
  // upgrade request.
  std::chrono::nanoseconds request_wait = kLoopbackRequestWait;
  // Connections read at once; one more makes the oldest give way.
  std::size_t screened_connections = kLoopbackScreenedConnections;
  // After an accept found no descriptor free and none of the server's own to give up: the pause
  // before the next try.
  std::chrono::nanoseconds accept_retry = kLoopbackAcceptRetry;
  std::string allowed_origin{shell::kAppOrigin};
};

struct LoopbackStream {
  // ws://127.0.0.1:PORT/TOKEN
  std::string url;
  // The server; it ends by itself, so the command drops the handle.
  async::Task<void> task;
};

// Binds the listener and starts the server for `serial`'s video; the socket error's text when
// the listener cannot be opened.
boost::asio::awaitable<Result<LoopbackStream>>
open_local_h264_stream(host::HostRuntime runtime, std::string serial,
                       LoopbackStreamSettings settings);

// `local_h264_stream`: the URL of a new stream of the phone.
boost::asio::awaitable<Result<std::string>>
local_h264_stream(LocalContext local, std::string device_id, LoopbackStreamSettings settings);

} // namespace kavro::local
