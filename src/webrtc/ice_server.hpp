#pragma once

#include "core/json/record.hpp"

#include <string>
#include <vector>

namespace kavro::webrtc {

// One STUN or TURN server of a viewer's offer or of the operator's relay settings.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  static constexpr auto json_record =
      kavro::json::record("struct IceServer", kavro::json::field("urls", &IceServer::urls),
                          kavro::json::optional_field("username", &IceServer::username),
                          kavro::json::optional_field("credential", &IceServer::credential));

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

} // namespace kavro::webrtc
