#pragma once

// The host service: while this PC is a registered host, one task of the runtime runs the host
// signaling loop. Starting it again replaces the task that ran before.

#include "cloud/host_config.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/result.hpp"
#include "host/signaling/host_signaling.hpp"
#include "host/signaling/relay_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>

namespace kavro::cloud {

struct HostServiceOptions {
  // The origin a configuration's server_ws must be: `signaling.connection.origin`.
  host::HostSignalingOptions signaling;
  std::function<Result<std::filesystem::path>()> scrcpy_server_path;
  platform::ProtectOptions protection;
};

// Gathers the settings, logs the relays to the context's lines and starts the task; a failure
// before the task starts leaves the running service as it is. A server_ws other than the signaling
// origin is refused with "Kavro Host origin rejected" before anything is decrypted: an edited
// configuration is reported rather than leaving a service that silently never connects. The service
// runs on `context`, its task on `runtime`, in the context's host service slot. The credential's
// key, the server file's search and relay.ini wait on the disk: that runs on the blocking pool of
// the runtime that runs the caller. `context` outlives the await.
boost::asio::awaitable<Status> start_host_service(const host::HostContext& context,
                                                  async::Runtime& runtime, HostConfig config,
                                                  HostServiceOptions options = {});

// The start-up step: loads the host configuration (on that blocking pool too) and, when there is
// one, starts the service.
boost::asio::awaitable<Status> start_configured_host_service(const host::HostContext& context,
                                                             async::Runtime& runtime,
                                                             HostServiceOptions options = {});

// Puts the task in the context's host service slot and aborts the one it replaces.
void replace_host_service_task(const host::HostContext& context, async::Task<void> task);

} // namespace kavro::cloud
