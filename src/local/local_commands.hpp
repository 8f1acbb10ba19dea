#pragma once

// The local device session's front-end commands: the status of this PC, the claim of USB phones,
// the reconnection reset, the capture commands, pointer and control events.

#include "core/result.hpp"
#include "local/local_context.hpp"
#include "shell/commands/command_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavro::local {

inline constexpr int kConnectedAttempts = 3;
inline constexpr std::chrono::milliseconds kConnectedPause{300};

// The phones are those of the context's map; their captures, previews and streams are those of
// the context's host context, which the cloud's viewers share.
[[nodiscard]] Status register_local_commands(shell::CommandRegistry& registry,
                                             const LocalContext& local);

// `reset_reconnected_local_capture`: the phone's device id once released, none when it is not
// online now or not claimed.
boost::asio::awaitable<Result<std::optional<std::string>>>
reset_reconnected_local_capture(LocalContext local, std::string serial);

// `local_connected_device_ids`: the claimed phones online now, by id in byte order.
boost::asio::awaitable<Result<std::vector<std::string>>>
local_connected_device_ids(LocalContext local);

// `disconnect_local_capture`: the phone's captures and local control session released.
boost::asio::awaitable<Status> disconnect_local_capture(LocalContext local, std::string device_id);

// `local_device_connected`: whether "get-state" answers "device" within three tries.
boost::asio::awaitable<Result<bool>>
local_device_connected(LocalContext local, std::string device_id,
                       std::chrono::milliseconds pause = kConnectedPause);

} // namespace kavro::local
