#pragma once

// Control events that the cloud sends over the signaling WebSocket itself: serialised per phone
// on the connection's own locks, dropped when they waited too long, carried out by the control
// rule, reported only as lines on standard error.

#include "adb/input_event.hpp"
#include "core/async/mutex.hpp"
#include "core/async/time.hpp"
#include "host/channels/control_rule.hpp"
#include "host/signaling/relay_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::host {

inline constexpr std::string_view kStaleControlPrefix = "discarded stale control event for ";
inline constexpr std::string_view kControlFailedPrefix = "allowlisted control event failed: ";
// Measured from the dispatch, so it covers the wait for the phone's lock.
inline constexpr std::chrono::milliseconds kRemoteControlStaleAfter{750};

// One connection's adb serial to phone lock table; entries stay until the table is dropped.
class ControlLocks {
public:
  boost::asio::awaitable<std::shared_ptr<async::Mutex>> lock_for(std::string serial);
  std::size_t size() const { return locks_.size(); }

private:
  async::Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<async::Mutex>> locks_;
};

struct RemoteControlOptions {
  const async::TimeSource* time = &async::steady_time();
  std::chrono::nanoseconds stale_after = kRemoteControlStaleAfter;
  LineSink lines = write_stderr_line;
  ControlRuleOptions rule;
};

struct RemoteControlJob {
  std::string adb_serial;
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  async::Clock::time_point received_at;
  adb::InputEvent event;
  std::shared_ptr<async::Mutex> control_lock;
  std::int64_t sequence = 0;
};

// Runs to its end whatever becomes of the connection that started it.
boost::asio::awaitable<void> apply_remote_control_event(RemoteControlJob job,
                                                        RemoteControlOptions options);

} // namespace kavro::host
