#pragma once

// The ICE servers of a peer in the URI forms webrtcbin takes: one "stun://host:port" and any
// number of "turn(s)://user:password@host:port[?transport=...]".

#include "core/result.hpp"
#include "webrtc/ice_server.hpp"

#include <gst/gst.h>
#include <optional>
#include <string>
#include <vector>

namespace kavro::webrtc {

struct TurnServer {
  std::string uri; // carries the credentials: never log it
  std::string url; // as the server list gave it, for messages
};

struct IceConfig {
  std::optional<std::string> stun_server;
  std::vector<TurnServer> turn_servers;
};

// Maps each server's URLs in list order. webrtcbin has a single STUN server: the first STUN URL
// is used. An URL with another scheme or without a host is refused, with a text that names the
// URL but never the credentials.
Result<IceConfig> ice_config_from(const std::vector<IceServer>& servers);

// libnice leaves loopback out of gathering; peers on one machine (and tests in a network
// namespace that has only loopback) need it, so the agent of `webrtc` (a webrtcbin) is given every
// local address explicitly.
void gather_on_every_local_address(GstElement* webrtc);

} // namespace kavro::webrtc
