#pragma once

// What the host does with each message the cloud sends: checks the phones it names, swaps the
// offered ICE servers for the operator's relays, and starts, replaces or stops viewer sessions
// and remote control events. It sends nothing itself; answers and ends come from the sessions.
// Its events go to the log of the connection's context, whose time stamps the control events.

#include "adb/transport_registry.hpp"
#include "core/result.hpp"
#include "host/signaling/detail/peer_handover.hpp"
#include "host/signaling/detail/remote_control.hpp"
#include "host/signaling/detail/viewer_sessions.hpp"
#include "host/signaling/relay_config.hpp"
#include "host/signaling/signaling_connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::host {

struct DispatchOptions {
  ViewerSessionRunners runners = viewer_session_runners();
  RemoteControlOptions control;
  HandoverOptions handover;
  // Whether the packaged ADB endpoint is set up, the context's answer when empty; frames are
  // ignored without it.
  std::function<bool()> endpoint_ready;
  // A phone this host can reach: a valid serial with a transport discovered on the context's
  // private adb when empty.
  std::function<Status(std::optional<std::string_view> serial)> check_phone;
  // The offer's ICE servers replaced by the configured relays; the relays of the context's file
  // when empty.
  std::function<Result<std::vector<webrtc::IceServer>>(std::vector<webrtc::IceServer> offered)>
      merge_relays;
  std::function<void(const HostRuntime& runtime, std::string_view serial)> observe_activity =
      [](const HostRuntime& runtime, std::string_view serial) {
        observe_control_activity(runtime, serial);
      };
};

// Handles one text frame: nothing to go on, or the text that ends the connection.
boost::asio::awaitable<std::optional<std::string>>
dispatch_signal(std::string text, SignalingContext& context, const DispatchOptions& options);

// A connection's handler around `dispatch_signal` with these options.
SignalHandler signal_dispatcher(DispatchOptions options = {});

} // namespace kavro::host
