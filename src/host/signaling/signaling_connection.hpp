#pragma once

// One WebSocket session with the cloud service: it authenticates the host, records that the host
// is connected, announces the operator's relays and hands each text message to the dispatcher.
// Everything sent back goes through one queue of 64 texts and one writer.

#include "core/async/lane.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/detail/remote_control.hpp"
#include "host/signaling/detail/viewer_sessions.hpp"
#include "webrtc/ice_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavro::host {

inline constexpr std::string_view kOriginRejected = "Kavro Host origin rejected";
inline constexpr std::string_view kSchemeRefused = "signaling URL must use ws or wss";
inline constexpr std::string_view kCleartextRefused =
    "signaling URL must use wss for a non-local host";
inline constexpr std::string_view kInvalidCredential = "invalid host credential";
inline constexpr std::string_view kConnectFailedPrefix = "signaling connect failed: ";
inline constexpr std::string_view kWriterUnavailable = "signaling writer unavailable";
inline constexpr std::string_view kConnectionClosed = "signaling connection closed";
inline constexpr std::string_view kInvalidSignalPrefix = "invalid server signal: ";
inline constexpr std::size_t kSignalingQueueCapacity = 64;
inline constexpr std::size_t kSignalingMessageMax = 4 * 1024 * 1024;

// The cloud service's signaling URL: the built-in profile's server with the path
// "/api/v1/ws/host", as wss, or as ws for a development server on plain http on this machine or
// a private network; the same address registration stores for that server.
std::string signaling_origin();
// The same for the server `server` (a serialised origin).
std::string signaling_origin_of(std::string_view server);

// Session id to the task serving it, for both kinds of session.
using SessionMap = std::unordered_map<Uuid, async::Task<void>>;

// What one connection hands to the dispatcher with each text frame.
struct SignalingContext {
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  HostRuntime runtime;
  SignalingWriter writer;
  SessionMap sessions{};
  // Adb serial to that phone's control events; what waits there ends with the connection.
  async::Lanes control_lanes{kControlLaneBound};
};

// Handles one text frame: nothing to go on, or the text that ends the connection.
using SignalHandler = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string text, SignalingContext& context)>;
// The dispatcher with this build's runners and the endpoint, relays and phones of the context's
// host context.
boost::asio::awaitable<std::optional<std::string>> dispatch_signal(std::string text,
                                                                   SignalingContext& context);
// Runs when the cloud closes in order, after the connection's sessions were stopped.
using ConnectionClosedHook = std::function<void(SignalingContext& context)>;

struct SignalingInputs {
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  HostRuntime runtime;
  std::vector<webrtc::IceServer> relays;
  std::string url;
  std::string credential; // a secret: never in a text or a log line
};

// Reads the root folder of the adb's packaged endpoint, or its error text while it is not set up:
// what the program's host context records the connection under.
EndpointRoot packaged_endpoint_root(adb::PrivateAdb& adb);

struct SignalingConnectionOptions {
  std::string origin = signaling_origin();
  // Connect, TLS and upgrade together.
  std::chrono::milliseconds open_limit{30000};
  // A connection silent this long fails as a read error; it is pinged at half of it.
  std::chrono::milliseconds silence_limit{60000};
  SignalHandler handle_signal = dispatch_signal;
  ConnectionClosedHook on_orderly_close = [](SignalingContext&) {};
  // Called when the connection starts reading, once "relay_config" is queued.
  std::function<void()> on_reading;
};

// Runs one connection to its end; the result is always the text of how it ended. The connected
// record goes under the endpoint root of the inputs' context.
boost::asio::awaitable<std::string> run_signaling_connection(SignalingInputs inputs,
                                                             SignalingConnectionOptions options);

} // namespace kavro::host
