#pragma once

// Remote control events (the cloud's control signals, the viewers' control envelopes) carried
// out on each phone's persistent control session, found in or started into the host registry,
// with a host event for each step. Any failure discards the session, so the next event starts a
// fresh one; the caller falls back to adb on an error.

#include "adb/input_event.hpp"
#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "mirror/control_session.hpp"
#include "mirror/control_writes.hpp"
#include "mirror/placement.hpp"
#include "shell/host_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::mirror {

inline constexpr std::string_view kNotSupportedByScrcpy =
    "event is not supported by scrcpy control";
inline constexpr std::string_view kSessionUnavailable =
    "persistent scrcpy control session unavailable";

// One phone's place in the host registry: empty, or holding its session. Its lock is held for a
// whole execution (the start included), so executions on one phone run one at a time, in order.
struct ControlSessionSlot {
  async::Mutex lock;
  std::optional<PersistentControlSession> session;
};

// Serial to slot. The registry lock is held only to find, insert or remove an entry, never with
// a slot's lock; an execution that holds a removed slot finishes on it. The registry names the
// home of its sessions: every session in it is started there, and every execution on it and
// every removal from it run there, whichever runtime asks.
class PersistentControlSessionMap {
public:
  explicit PersistentControlSessionMap(async::Runtime& home) : home_(home) {}

  [[nodiscard]] async::Runtime& home() const { return home_; }
  boost::asio::awaitable<std::shared_ptr<ControlSessionSlot>> slot(std::string_view serial);
  boost::asio::awaitable<void> remove(std::string_view serial);

private:
  boost::asio::awaitable<void> remove_at_home(std::string serial);

  async::Runtime& home_;
  async::Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ControlSessionSlot>> slots_;
};

// What an execution touches besides the phone: the registry whose session it uses, the server
// file's push locks for a session it starts, where its records go, the clock that stamps them
// ("timestampMs") and the time a long press holds and a swipe steps in.
struct ControlExecutionContext {
  PersistentControlSessionMap& sessions;
  ScrcpyServerPushLocks& push_locks;
  shell::HostEventLog log;
  const Clock& wall_clock;
  const async::TimeSource& gesture_time;
};

struct ControlExecutionOptions {
  ControlSessionLimits session_limits;
  std::chrono::nanoseconds write_deadline = kControlWriteDeadline;
};

boost::asio::awaitable<Status>
execute_control_via_persistent_session(ControlExecutionContext context, adb::AdbTool adb,
                                       std::filesystem::path server_path, std::string serial,
                                       adb::InputEvent event, std::string device_id,
                                       std::int64_t event_id, ControlExecutionOptions options = {});

} // namespace kavro::mirror
