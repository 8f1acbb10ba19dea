#pragma once

// The protocols one kind of scene media takes, each with the road its media comes by: a reader of
// the kind's own, the connection's HTTP mapping, or the asynchronous task of the connection's task
// mapping. A kind has one such table, which both decides whether a connection's protocol is taken
// and how its media is read, so that no protocol is taken without a road chosen for it.

#include "ai/media/detail/image_adapter.hpp"
#include "core/result.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::ai {

// What a protocol reader of any kind receives; all of it lives in the generation's frame for
// the reader's whole run.
struct SceneMediaRequest {
  // The connection's request: its base URL, client, key, model (as stored) and metadata, the
  // text the provider is sent and the project's ratio.
  ImageAdapterRequest adapter;
  // The voice the caller asked for (voice-overs only).
  std::string_view voice;
  std::string_view protocol;
};

// The media bytes as the provider sent them, or the failure in the reader's words.
using SceneMediaReader =
    boost::asio::awaitable<Result<std::string>> (*)(const SceneMediaRequest& request);

// The connection's own HTTP mapping.
struct ThroughHttpMapping {};
// The asynchronous task of the connection's task mapping, whose record the kind's finish closes.
struct ThroughAsynchronousTask {};

using SceneMediaRoad = std::variant<SceneMediaReader, ThroughHttpMapping, ThroughAsynchronousTask>;

struct SceneMediaProtocol {
  std::string_view protocol;
  SceneMediaRoad road;
};

inline constexpr SceneMediaProtocol kHttpMappingProtocol{"CUSTOM_HTTP_JSON", ThroughHttpMapping{}};
inline constexpr SceneMediaProtocol kAsynchronousTaskProtocol{"generic-media",
                                                              ThroughAsynchronousTask{}};

// The entry of `protocol` (exact) in `table`; none when the kind does not take it.
inline const SceneMediaProtocol*
find_scene_media_protocol(std::span<const SceneMediaProtocol> table, std::string_view protocol) {
  const auto found = std::ranges::find(table, protocol, &SceneMediaProtocol::protocol);
  return found == table.end() ? nullptr : &*found;
}

} // namespace kavro::ai
