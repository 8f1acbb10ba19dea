#pragma once

// The host signaling service: while the PC is a registered host, one task keeps a signaling
// connection to the cloud open, waiting a growing, slightly randomised delay after every end.

#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "host/capture/encoder_experiment_run.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "webrtc/ice_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavro::host {

// What the host service start hands to the service task.
struct HostServiceSettings {
  std::string signaling_url;
  std::string host_credential; // in clear: a secret, never written anywhere
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  std::vector<webrtc::IceServer> relay_servers;
};

// The host-side work that outlives connections: the device watcher of this build's runners,
// unless this process already runs one, then the encoder experiment when
// "encoder-experiment.ini" asks for one, with its phone reserved first. The experiment runs on
// `executing`, the runtime of the service, apart from the service's own task: a restart of the
// service leaves it running, and the runtime's stop, the host's, ends it. Called on the blocking
// pool: the experiment's claim reads and rewrites its file.
void start_host_side_tasks(async::Runtime& executing, const HostRuntime& runtime,
                           const HostServiceSettings& settings,
                           const EncoderExperimentOptions& experiment);

using HostSideTasksStarter = std::function<void(
    async::Runtime& executing, const HostRuntime& runtime, const HostServiceSettings& settings,
    const EncoderExperimentOptions& experiment)>;

using ConnectionRunner = std::function<boost::asio::awaitable<std::string>(
    SignalingInputs inputs, SignalingConnectionOptions options)>;

struct HostSignalingOptions {
  // The origin, limits and dispatch of every connection.
  SignalingConnectionOptions connection;
  ConnectionRunner run_connection = run_signaling_connection;
  std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
  // Each wait gets 0 to jitter_bound - 1 milliseconds more.
  std::uint64_t jitter_bound_ms = 500;
  // A connection that read this long puts the delay back to its first value.
  std::chrono::nanoseconds long_connection = std::chrono::seconds(60);
  std::function<std::uint64_t()> random;
  // The host-side work that outlives connections, started once when the service starts.
  HostSideTasksStarter start_host_tasks = start_host_side_tasks;
  // The experiment's waits: the program's unless a test shortens them.
  EncoderExperimentOptions experiment;
  // Whether the packaged ADB endpoint is set up; the context's answer when empty.
  std::function<bool()> endpoint_ready;
};

// Runs until aborted; ends at once, silently, for a URL other than the origin or without the
// packaged ADB endpoint. Its connections run on the context's shared runtime; the waits between
// them are slept on the context's time.
boost::asio::awaitable<void> run_host_signaling(HostContext context, HostServiceSettings settings,
                                                HostSignalingOptions options);

// The wait after `delay`: delay + jitter, saturating.
std::chrono::nanoseconds backoff_wait(std::chrono::nanoseconds delay, std::uint64_t random,
                                      std::uint64_t jitter_bound_ms);
// The next base delay: twice the delay, at most `max_delay`.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds delay,
                                      std::chrono::nanoseconds max_delay);

} // namespace kavro::host
