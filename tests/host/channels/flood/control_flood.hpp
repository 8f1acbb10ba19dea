#pragma once

// A viewer flooding a shard's control channel, for the cases and the benchmark that show what a
// flood costs the host: the viewer program (a webrtcbin peer in a process of its own, so that
// what it buffers is not counted as the host's) sending tap envelopes to a shard peer of one
// device, the host's control consumer reading them and carrying them out through the adb
// fallback, and a record of the CONTROL_LATENCY phases that keeps counts only, so that the
// record of 100,000 events costs nothing itself.

#include "core/fs/unique_fd.hpp"
#include "host/channels/control_channel.hpp"
#include "shell/host_events.hpp"
#include "webrtc/shard_peer.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kavro::host::testing {

inline constexpr const char* kFloodDevice = "device-1";
// Envelopes the viewer may send ahead of what the host has read: below what the transport holds
// for a slow reader before it closes the channel.
inline constexpr std::size_t kFloodWindow = 512;

struct FloodFigures {
  std::size_t received = 0; // RECEIVE
  std::size_t entered = 0;  // QUEUE_ENTER
  std::size_t turns = 0;    // LOCK_ACQUIRED: the event's turn in its phone's lane came
  std::size_t executed = 0; // EXECUTE_END without a reason
  std::size_t stale = 0;
  std::size_t superseded = 0;
  // Still waiting in the phone's lane when the session ended.
  std::size_t dropped_at_end = 0;
  // The most events entered and not yet ended at once.
  std::size_t most_pending = 0;
  // The highest event id that ended, however.
  std::int64_t last_ended = 0;
  // Turns and ends recorded after `mark_session_end`.
  std::size_t turns_after_end = 0;
  std::size_t ended_after_end = 0;

  [[nodiscard]] std::size_t ended() const { return executed + stale + superseded + dropped_at_end; }
  // Turns taken whose event has not ended yet.
  [[nodiscard]] std::size_t running() const { return turns - executed - stale; }
};

class FloodRecord {
public:
  shell::HostEventLog log();
  FloodFigures figures() const;
  // What is recorded from now on counts as after the session's end.
  void mark_session_end();
  // Waits until the count of envelopes received is other than `told`, or until `stop_waiting`
  // ends the wait; the count then.
  std::size_t wait_received_other_than(std::size_t told) const;
  void stop_waiting();

private:
  void note(const json::Value& details);

  mutable std::mutex mutex_;
  mutable std::condition_variable received_changed_;
  FloodFigures figures_;
  bool session_ended_ = false;
  bool waits_stopped_ = false;
};

// The host's control consumer for kFloodDevice, the phone `serial`: with no scrcpy server file
// the persistent session fails at once, so each event is one `input` command through adb,
// and takes as long as the phone holds the touch.
boost::asio::awaitable<void> consume_flood(std::filesystem::path adb, std::string serial,
                                           std::shared_ptr<webrtc::ShardPeer> peer,
                                           shell::HostEventLog events);

class ControlFlood {
public:
  // Starts the viewer program, to send `envelopes` taps for kFloodDevice (sequences 1 to
  // `envelopes`) once connected; its log goes into `folder`. `error` is set when it did not
  // start or gave no offer.
  ControlFlood(std::size_t envelopes, const std::filesystem::path& folder);
  ControlFlood(const ControlFlood&) = delete;
  ControlFlood& operator=(const ControlFlood&) = delete;
  // Ends the viewer; the peer must have been closed by then.
  ~ControlFlood();

  // Answers the viewer with a shard peer of kFloodDevice and waits for the connection; the
  // error text, empty when connected.
  boost::asio::awaitable<std::string> connect();
  // Tells the viewer, as the record sees envelopes received, how far it may send: kFloodWindow
  // ahead, so that it floods as fast as the host reads, never so fast that the transport closes
  // the channel for it.
  void pace_by(FloodRecord& record);
  // Until the viewer says its channel took every envelope; false when it did not.
  bool wait_sent();

  std::shared_ptr<webrtc::ShardPeer> peer;
  std::string error;

private:
  std::filesystem::path log_;
  std::size_t envelopes_;
  std::string offer_;
  pid_t pid_ = -1;
  fs::UniqueFd input_;
  fs::UniqueFd output_;
  FloodRecord* paced_by_ = nullptr;
  std::thread pacer_;
};

} // namespace kavro::host::testing
