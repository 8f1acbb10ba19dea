#pragma once

// The loopback H.264 stream of a USB phone: a WebSocket server on 127.0.0.1 that sends the
// phone's shared video to one client, one binary message per access unit (the capture's cached
// keyframe first, then live units from a live keyframe on). Any local process and any browser
// page can reach a loopback port, so the URL carries a random token and the client must come
// from the front end's page: every connection of the window is read side by side, the first with
// the token is served, other requests get 403 and the rest are closed once it is in.

#include "core/async/task.hpp"
#include "core/result.hpp"
#include "host/capture/host_runtime.hpp"
#include "shell/app_origin.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

namespace kavro::local {

inline constexpr std::chrono::seconds kLoopbackClientWait{15};
// 128 bits: the token in the URL's path.
inline constexpr std::size_t kLoopbackTokenBytes = 16;

struct LoopbackStreamSettings {
  // How long the server waits, from its start, for a client that passes the checks.
  std::chrono::nanoseconds client_wait = kLoopbackClientWait;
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
boost::asio::awaitable<Result<std::string>> local_h264_stream(std::string device_id,
                                                              LoopbackStreamSettings settings);

} // namespace kavro::local
