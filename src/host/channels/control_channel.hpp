#pragma once

// A shard viewer's control envelopes: read from the control channel in arrival order, filtered,
// timestamped in CONTROL_LATENCY records, and carried out per phone one at a time through the
// control rule. Each phone's accepted events wait in one bounded lane of the consumer's; events
// pushed out of a full lane, or that waited too long for their phone, are dropped instead of
// replayed, and what still waits when the consumer ends is dropped with it; every accepted event
// ends with one EXECUTE_END, with a reason of its own when it never ran. Nothing goes back to
// the viewer.

#include "core/async/time.hpp"
#include "host/capture/host_context.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "host/channels/control_rule.hpp"
#include "host/channels/detail/control_envelope.hpp"
#include "webrtc/shard_peer.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::host {

// Measured from the acceptance; exactly this long still executes.
inline constexpr std::chrono::milliseconds kShardControlStaleAfter{500};

struct ControlTarget {
  std::string adb_serial;
};
// Device id to phone, for the devices of a shard the viewer may control.
using ControllableDevices = std::unordered_map<std::string, ControlTarget>;
// Device id to the refresh channel of its video forwarder, for every device of a shard.
using RefreshSenders = std::unordered_map<std::string, RefreshSender>;

struct ControlChannelOptions {
  std::chrono::nanoseconds stale_after = kShardControlStaleAfter;
  ControlRuleOptions rule;
  // Counts an accepted event as activity on the phone; the context's adaptation when empty.
  std::function<void(std::string_view adb_serial)> observe_activity;
};

struct ControlJob {
  std::filesystem::path adb_path;
  std::filesystem::path scrcpy_server_path;
  async::Clock::time_point queued_at;
  adb::InputEvent event;
  std::string device_id;
  std::string adb_serial;
  std::int64_t sequence = 0;
};

// Runs until the control queue closes or its session aborts it. Ending drops the events that
// still wait, each with its EXECUTE_END; one being carried out runs to its end. The records go
// to the context's log with its wall clock; `queued_at` and the lock wait are its steady time.
boost::asio::awaitable<void>
consume_shard_control(HostContext context, std::filesystem::path adb_path,
                      std::filesystem::path scrcpy_server_path,
                      std::shared_ptr<webrtc::ShardPeer> peer, RefreshSenders refresh_senders,
                      ControllableDevices controllable_devices, ControlChannelOptions options);

// One accepted event, once its turn in the phone's lane has come.
boost::asio::awaitable<void> execute_shard_control(HostContext context, ControlJob job,
                                                   ControlChannelOptions options);

} // namespace kavro::host
