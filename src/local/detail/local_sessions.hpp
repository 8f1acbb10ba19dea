#pragma once

// The local side's persistent control sessions and the release of a phone: shared by the
// pointer, control and clipboard commands, the reconnection paths and the registry.

#include "core/result.hpp"
#include "host/capture/host_runtime.hpp"
#include "local/local_context.hpp"
#include "mirror/control_session.hpp"
#include "mirror/text_injection.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::local {

using LocalSession = std::shared_ptr<mirror::LocalControlSession>;

// A new session for the phone on the home of the context's control sessions, not stored anywhere,
// from the context's packaged tools, its server placed under the push locks of the context's host
// context; the path lookups' or the engine's text.
boost::asio::awaitable<Result<LocalSession>>
start_local_session(const LocalContext& local, const std::string& serial,
                    mirror::ControlSessionLimits limits);

// The context's stored session, or a new one stored unless another path stored one meanwhile
// (then that one is used and the new one closed).
boost::asio::awaitable<Result<LocalSession>>
find_or_start_local_session(const LocalContext& local, const std::string& serial,
                            mirror::ControlSessionLimits limits);

// A phone named by the front end, with the shared runtime of the host context for its captures.
struct StreamingPhone {
  std::string serial;
  host::HostRuntime runtime;
};

// The phone of `device_id` in the context's map (`unknown` when it is not mapped, the map's own
// text when the map is broken) and the shared runtime of the context's host context made from the
// packaged tools (their texts unchanged).
Result<StreamingPhone> streaming_phone(const LocalContext& local, std::string_view device_id,
                                       std::string_view unknown);

// Stops the phone's captures on the context's host context (ending its previews and streams) and
// drops its local control session; fails only when a packaged tool cannot be found.
boost::asio::awaitable<Status> release_local_phone(LocalContext local, std::string serial);

} // namespace kavro::local
