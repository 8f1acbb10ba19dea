#pragma once

// What every part of the host's streaming shares: its phones' captures, where its events go, the
// clocks it reads, the folders it keeps its files in, the phones' persistent control sessions,
// the server file's push locks, the encoder adaptation, the broadcast of control activity, the
// uploads delivered lately and whether the device watcher runs. The program builds one and hands
// it on; a test builds its own with manual time and an event sink of its own. Every copy shares
// the same state.

#include "adb/private_adb.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "host/capture/capture_entries.hpp"
#include "host/capture/detail/control_activity.hpp"
#include "host/capture/detail/start_gate.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/placement.hpp"
#include "shell/host_events.hpp"
#include "shell/runtime_root.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::host {

class EncoderAdaptationCache;
class CaptureHomes;

// A second delivery of one name to one phone within this long gets a name of its own.
inline constexpr std::chrono::seconds kRepeatDeliveryWindow{2};

// The phone paths delivered lately, by every file handler of a context: two uploads of one name
// to one phone within a second would otherwise overwrite each other while both report success.
class RecentDeliveries {
public:
  // "{seconds}_{name}" in the folder, or "{seconds}_{k}_{name}" (k = 2, 3, ...) when that path
  // went to the same phone within the window; the chosen path counts as delivered from now on.
  std::string reserve(std::string_view serial, std::string_view folder, std::int64_t seconds,
                      std::string_view name, async::Clock::time_point now);

private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, async::Clock::time_point> delivered_;
};

// The captures of a context's phones: the registries of their shared captures, the gate their
// starts pass and which of the context's capture threads each phone's runs on.
struct HostCaptures {
  std::shared_ptr<VideoCaptureRegistry> video;
  std::shared_ptr<AudioCaptureRegistry> audio;
  std::shared_ptr<CaptureStartGate> start_gate;
  std::shared_ptr<CaptureHomes> homes;
};

// Empty registries and an open gate, the phones spread over `threads`.
HostCaptures make_host_captures(async::SingleThreadRuntimes& threads);

// The context's one host service, the signaling task that runs while this PC is a registered
// host: starting the service again replaces the task that ran before.
struct HostServiceSlot {
  std::mutex mutex;
  async::Task<void> task;
};

// Makes the encoder adaptation, reporting to the context's control activity, with what the
// context's endpoint root answers: called once, as the context is built, so that its cache file is
// read there and never by a thread that serves phones. Its failure (the packaged ADB endpoint not
// set up, which the program's start-up does before it builds its context) is every use's answer.
using AdaptationMaker = std::function<Result<std::shared_ptr<EncoderAdaptationCache>>(
    const ControlActivity&, const Result<std::filesystem::path>& endpoint_root)>;

// One line of the host's standard error, written whole.
using LineSink = std::function<void(std::string_view line)>;

// The packaged ADB endpoint's root folder, or its error text while it is not set up.
using EndpointRoot = std::function<Result<std::filesystem::path>()>;

// Every part is required; tests fill in manual clocks and sinks of their own.
struct HostContextParts {
  // Every host event: the host diagnostics log in the program.
  shell::HostEventLog events{};
  // The lines the remote control and the device watcher report: standard error in the program.
  LineSink lines{};
  // Wall-clock fields of the records: the machine's clock in the program.
  const Clock* wall_clock = nullptr;
  // The steady time of every wait, stale check and transfer's activity.
  const async::TimeSource* time = nullptr;
  // The runtime root: its "config/relay.ini" names the operator's relays and its "cache/temp"
  // holds viewers' uploads while they arrive. The process's slot in the program.
  const shell::RuntimeRootSlot* runtime_root = nullptr;
  // Where the signaling connection records that it is connected; without it the service, the
  // dispatcher and the device watcher stay idle. The root of the private adb's packaged endpoint
  // in the program.
  EndpointRoot endpoint_root{};
  mirror::PersistentControlSessionMap* control_sessions = nullptr;
  // The private adb every adb command, forward and server launch of the context goes through, and
  // whose transports say which phones it can reach: the program's one in the program.
  adb::PrivateAdb* private_adb = nullptr;
  // The threads the phones' video captures and their viewers' forwarders run on, a phone's
  // capture and forwarders on one of them: the process's single-thread runtimes in the program.
  async::SingleThreadRuntimes* capture_threads = nullptr;
  // A broadcast of the context's own unless a test shares one with an adaptation it built.
  ControlActivity control_activity{};
  AdaptationMaker make_adaptation{};
};

class HostContext {
public:
  explicit HostContext(HostContextParts parts);

  [[nodiscard]] const shell::HostEventLog& events() const;
  void record(std::string_view name, const json::Value& details) const;
  [[nodiscard]] const LineSink& lines() const;
  [[nodiscard]] const Clock& wall_clock() const;
  [[nodiscard]] const async::TimeSource& time() const;
  [[nodiscard]] Result<std::filesystem::path> runtime_root() const;
  [[nodiscard]] Result<std::filesystem::path> endpoint_root() const;
  // Whether the packaged ADB endpoint is set up.
  [[nodiscard]] bool endpoint_ready() const;
  [[nodiscard]] mirror::PersistentControlSessionMap& control_sessions() const;
  [[nodiscard]] adb::PrivateAdb& private_adb() const;
  // The context's private adb running `adb_path`.
  [[nodiscard]] adb::AdbTool adb_tool(std::filesystem::path adb_path) const;
  [[nodiscard]] async::SingleThreadRuntimes& capture_threads() const;
  // The server file's placements on the phones, per phone: the context's own, so that its
  // captures, encoder listings and control sessions (the local page's too) never push at once.
  [[nodiscard]] mirror::ScrcpyServerPushLocks& push_locks() const;
  // The adaptation made with the context, or why it could not be made.
  [[nodiscard]] Result<EncoderAdaptationCache*> adaptation() const;
  [[nodiscard]] const ControlActivity& control_activity() const;
  [[nodiscard]] RecentDeliveries& recent_deliveries() const;
  // Set by the first start of the device watcher: a second watcher would tear captures down
  // twice.
  [[nodiscard]] std::atomic<bool>& device_watcher_started() const;
  // The context's own, built with it.
  [[nodiscard]] const HostCaptures& captures() const;
  [[nodiscard]] HostServiceSlot& host_service() const;

  // Whether two copies share one state.
  friend bool operator==(const HostContext& left, const HostContext& right) {
    return left.shared_ == right.shared_;
  }

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace kavro::host
