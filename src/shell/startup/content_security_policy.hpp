#pragma once

// The content security policy of the application's page. The page may load only its own
// scripts, styles and fonts, show images and media from the local media server's two origins
// (which carry the server's port, chosen at each start), and connect only to the cloud service
// (https and wss on its host) and to loopback WebSocket ports. Nothing may be framed, embedded
// or submitted anywhere.

#include <string>
#include <string_view>

namespace kavro::shell {

struct PolicyOrigins {
  // "http://kavro-asset.localhost:PORT" and "http://kavro-media.localhost:PORT".
  std::string asset_origin;
  std::string media_origin;
  // The cloud service's base URL from the runtime profile.
  std::string server_url;
};

// The policy text, directives separated by "; ".
std::string content_security_policy(const PolicyOrigins& origins);

} // namespace kavro::shell
