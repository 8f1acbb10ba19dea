#pragma once

// The local media server: how the web view reaches the `kavro-asset` and `kavro-media` schemes.
// It is an HTTP/1.1 server on 127.0.0.1 with one ephemeral port per scheme, reached as
// http://kavro-asset.localhost:PORT and http://kavro-media.localhost:PORT (the browser engine
// resolves every *.localhost name to loopback). A port of its own per scheme keeps the grammar's
// "localhost" host meaningful: on each port it names that port's scheme.
//
// Any local process can reach a loopback port, so every request must carry the per-run secret
// in kSecretHeader, which only the web view's request interceptor adds; without it the answer is
// 403 and nothing else is looked at. File and database work runs on the blocking pool.

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "shell/media_server/detail/media_schemes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::shell::media {

inline constexpr std::string_view kSecretHeader = "X-Kavro-Media-Secret";
inline constexpr std::string_view kForbidden = "forbidden";

struct MediaServerOptions {
  AssetLookup asset_lookup = no_asset_library;
  const PathPolicySettings* path_policy = &built_in_path_policy();
  const RuntimeRootSlot* root_slot = &runtime_root_slot();
  // Empty: a new random secret (64 hexadecimal digits).
  std::string secret;
  // A request's header must be whole this long after the server began to wait for it (a
  // connection kept open for a next request waits under the same limit); else the connection is
  // closed. Nothing of a request is looked at before its header is whole.
  std::chrono::milliseconds header_timeout{10000};
  // A connection that does not take its answer for this long is closed.
  std::chrono::milliseconds idle_timeout{30000};
  // Connections served at once, on both ports together; later ones wait to be accepted, so that
  // any local process opening connections costs the server no more than this.
  std::size_t max_connections = 64;
  // After an accept found no descriptor or memory free: the pause, with no place held, before
  // that port tries again.
  std::chrono::milliseconds accept_retry{100};
};

class MediaServer {
public:
  // Binds both ports and starts serving on `runtime`, which must outlive the server.
  static Result<std::unique_ptr<MediaServer>> start(async::Runtime& runtime,
                                                    MediaServerOptions options = {});

  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;
  // Stops accepting; requests in progress finish.
  ~MediaServer();

  [[nodiscard]] std::uint16_t asset_port() const { return asset_port_; }
  [[nodiscard]] std::uint16_t media_port() const { return media_port_; }
  // "http://kavro-asset.localhost:PORT", "http://kavro-media.localhost:PORT".
  [[nodiscard]] std::string asset_origin() const;
  [[nodiscard]] std::string media_origin() const;
  [[nodiscard]] const std::string& secret() const { return secret_; }

  struct State;

private:
  MediaServer() = default;

  std::shared_ptr<State> state_;
  std::uint16_t asset_port_ = 0;
  std::uint16_t media_port_ = 0;
  std::string secret_;
};

} // namespace kavro::shell::media
