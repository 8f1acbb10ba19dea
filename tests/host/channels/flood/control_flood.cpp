/*
 * Runs the viewer as a child process that prints its offer on its output and takes the answer,
 * then pacing numbers, on its input. The constructor reads the offer, and connect() sends the
 * answer and fills in the peer; pace_by() comes after that, since it writes to the same pipe.
 * consume_flood() runs the host's consumer on that peer and reports to the log of a FloodRecord.
 * The record's counts, guarded by one mutex, wake the pacer thread, which tells the viewer how
 * many envelopes have been received.
 */
#include "tests/host/channels/flood/control_flood.hpp"

#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/peer_start.hpp"
#include "tests/support/program_lines.hpp"
#include "webrtc/connection.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace kavro::host::testing {
namespace {

using namespace std::chrono_literals;

// Only a fault makes the viewer take this long to connect, however busy the machine.
constexpr std::chrono::milliseconds kConnectPatience = 2min;

const shell::HostEventLog kQuiet = [](std::string_view, const json::Value&) {};

} // namespace

// The returned log keeps a pointer to this record, so the record must outlive whatever still calls
// it. Events of other names are ignored.
shell::HostEventLog FloodRecord::log() {
  return [this](std::string_view name, const json::Value& details) {
    if (name == kControlLatency)
      note(details);
  };
}

void FloodRecord::note(const json::Value& details) {
  const auto& phase = details["phase"];
  std::lock_guard lock(mutex_);
  FloodFigures& f = figures_;
  if (phase == "RECEIVE") {
    ++f.received;
    received_changed_.notify_all();
  } else if (phase == "QUEUE_ENTER") {
    ++f.entered;
    f.most_pending = std::max(f.most_pending, f.entered - f.ended());
  } else if (phase == "LOCK_ACQUIRED") {
    ++f.turns;
    f.turns_after_end += session_ended_ ? 1 : 0;
  } else if (phase == "EXECUTE_END") {
    // An end without a reason counts as executed, and a reason that is neither of the two named
    // ones counts as stale.
    const auto reason = details.find("reason");
    if (reason == details.end())
      ++f.executed;
    else if (reason->get<std::string>() == kSupersededControl)
      ++f.superseded;
    else if (reason->get<std::string>() == kSessionEndedControl)
      ++f.dropped_at_end;
    else
      ++f.stale;
    f.last_ended = std::max(f.last_ended, details["eventId"].get<std::int64_t>());
    f.ended_after_end += session_ended_ ? 1 : 0;
  }
}

FloodFigures FloodRecord::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void FloodRecord::mark_session_end() {
  std::lock_guard lock(mutex_);
  session_ended_ = true;
}

// Returns an unchanged count only when the waits were stopped, which pace_by() takes as its signal
// to leave. Several envelopes may arrive before the waiter wakes, so the count can jump, say from
// 3 to 9.
std::size_t FloodRecord::wait_received_other_than(std::size_t told) const {
  std::unique_lock lock(mutex_);
  received_changed_.wait(lock, [&] { return figures_.received != told || waits_stopped_; });
  return figures_.received;
}

void FloodRecord::stop_waiting() {
  std::lock_guard lock(mutex_);
  waits_stopped_ = true;
  received_changed_.notify_all();
}

boost::asio::awaitable<void> consume_flood(std::filesystem::path adb, std::string serial,
                                           std::shared_ptr<webrtc::ShardPeer> peer,
                                           shell::HostEventLog events) {
  ControlChannelOptions options;
  options.rule.persistent_log = kQuiet;
  options.rule.fallback_log = kQuiet;
  ControllableDevices devices{{kFloodDevice, ControlTarget{std::move(serial)}}};
  co_await consume_shard_control(test_host_context({.events = std::move(events)}), std::move(adb),
                                 "/nowhere/scrcpy-server", std::move(peer), {}, std::move(devices),
                                 std::move(options));
}

ControlFlood::ControlFlood(std::size_t envelopes, const std::filesystem::path& folder)
    : log_(folder / "viewer.log"), envelopes_(envelopes) {
  try {
    const auto started = kavro::testing::start_peer(
        {.argv = {(kavro::testing::binary_dir() / "tests/peers/viewer/viewer").string(),
                  "--video-sections", "1", "--channel", "zelt-shard-control-v1", "--no-decode",
                  "--control-flood", std::to_string(envelopes), "--flood-device", kFloodDevice,
                  "--flood-window", std::to_string(kFloodWindow), "--connect-ms",
                  std::to_string(kConnectPatience.count()), "--hold"},
         .input_pipe = true,
         .output_pipe = true,
         .log = log_});
    pid_ = started.pid;
    input_.reset(started.input);
    output_.reset(started.output);
  } catch (const std::exception& failure) {
    error = failure.what();
    return;
  }
  offer_ = kavro::testing::read_output_line(output_);
  if (offer_.empty())
    error = "the viewer gave no offer:" + kavro::testing::log_tail(log_);
}

ControlFlood::~ControlFlood() {
  // The pacer may be asleep in the record and also writes to input_, so it is woken and joined
  // before that pipe is closed.
  if (paced_by_ != nullptr)
    paced_by_->stop_waiting();
  if (pacer_.joinable())
    pacer_.join();
  // The viewer holds its connection until its input ends.
  input_.reset();
  // pid_ stays -1 when the start failed, and kill() with -1 would signal every process this user
  // may signal. waitpid() collects the child so that no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

boost::asio::awaitable<std::string> ControlFlood::connect() {
  auto accepted = co_await webrtc::accept_shard_offer(offer_, {kFloodDevice}, {});
  if (!accepted)
    co_return accepted.error().display();
  // Set before the answer is sent, so that the owner can still close the peer when a later step
  // fails.
  peer = accepted->peer;
  if (!kavro::testing::write_input_line(input_, accepted->answer_sdp))
    co_return "the viewer took no answer:" + kavro::testing::log_tail(log_);
  auto connected = co_await webrtc::wait_for_shard_connected(*peer, kConnectPatience);
  if (!connected)
    co_return connected.error().display();
  co_return std::string();
}

// The record must outlive this object, as both the thread and the destructor use it.
void ControlFlood::pace_by(FloodRecord& record) {
  paced_by_ = &record;
  pacer_ = std::thread([this, &record] {
    for (std::size_t told = 0; told < envelopes_;) {
      const std::size_t received = record.wait_received_other_than(told);
      if (received == told)
        return; // the waits were stopped
      if (!kavro::testing::write_input_line(input_, std::to_string(received)))
        return;
      told = received;
    }
  });
}

// For 100,000 envelopes the line must be exactly {"flooded":100000}; other text gives false.
bool ControlFlood::wait_sent() {
  return kavro::testing::read_output_line(output_) ==
         R"({"flooded":)" + std::to_string(envelopes_) + "}";
}

} // namespace kavro::host::testing
