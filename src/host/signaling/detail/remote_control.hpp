#pragma once

// Control events that the cloud sends over the signaling WebSocket itself: serialised per phone
// in the connection's own bounded lanes, dropped when later events push them out of a full lane
// or when they waited too long, carried out by the control rule, reported only as lines to the
// context's line sink. The connection's end drops what still waits.

#include "adb/input_event.hpp"
#include "core/async/lane.hpp"
#include "core/async/time.hpp"
#include "host/capture/host_context.hpp"
#include "host/channels/control_rule.hpp"
#include "host/signaling/relay_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::host {

inline constexpr std::string_view kStaleControlPrefix = "discarded stale control event for ";
inline constexpr std::string_view kControlFailedPrefix = "allowlisted control event failed: ";
inline constexpr std::string_view kSupersededControlPrefix = "superseded queued control event for ";
// Measured from the dispatch, so it covers the wait in the phone's lane.
inline constexpr std::chrono::milliseconds kRemoteControlStaleAfter{750};

// Staleness is measured on the context's time.
struct RemoteControlOptions {
  std::chrono::nanoseconds stale_after = kRemoteControlStaleAfter;
  ControlRuleOptions rule;
};

struct RemoteControlJob {
  std::string adb_serial;
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  async::Clock::time_point received_at;
  adb::InputEvent event;
  std::int64_t sequence = 0;
};

// One event, once its turn in the phone's lane has come; it runs to its end whatever becomes of
// the connection meanwhile.
boost::asio::awaitable<void> apply_remote_control_event(HostContext context, RemoteControlJob job,
                                                        RemoteControlOptions options);

// The job as an item of its phone's lane: applied when its turn comes, or the superseded line
// when later events push it out first.
async::LaneWork remote_control_work(HostContext context, RemoteControlJob job,
                                    RemoteControlOptions options);

} // namespace kavro::host
