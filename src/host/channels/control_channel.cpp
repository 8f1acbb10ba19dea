/*
 * Consumes a viewer's control messages and runs the accepted events on phones. The consumer reads,
 * parses and routes one message at a time: refreshes are passed on at once, while events to
 * execute become jobs in a lane keyed by device id, so reading does not wait for a phone to
 * finish. execute_shard_control is the work of a job and logs its phases up to EXECUTE_END; a job
 * that never gets its turn logs that line through the callbacks made in lane_work.
 */
#include "host/channels/control_channel.hpp"

#include "core/async/lane.hpp"
#include "core/async/runtime.hpp"
#include "webrtc/shard_channels.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

std::int64_t wall_millis(const HostContext& context) {
  return std::max<std::int64_t>(now_unix_millis(context.wall_clock()), 0);
}

// Drops the fraction, so 1,999,999 ns gives 1. A negative span gives 0, as the cast to unsigned
// would turn it into a huge number.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void log_latency(const HostContext& context, const json::Value& details) {
  context.record(kControlLatency, details);
}

json::Value phase_details(const ControlJob& job, std::string_view phase) {
  return json::Value{{"deviceId", job.device_id},
                     {"event", adb::input_event_kind_name(job.event)},
                     {"eventId", job.sequence},
                     {"phase", phase}};
}

json::Value execute_end(const std::string& device_id, std::int64_t sequence, bool success,
                        std::uint64_t duration_ms) {
  return json::Value{{"ack", kAckUnavailable}, {"deviceId", device_id},
                     {"eventId", sequence},    {"executeDurationMs", duration_ms},
                     {"phase", "EXECUTE_END"}, {"success", success}};
}

// The EXECUTE_END of an event that never ran.
json::Value dropped_end(const std::string& device_id, std::int64_t sequence,
                        std::string_view reason) {
  auto end = execute_end(device_id, sequence, false, 0);
  end["reason"] = reason;
  return end;
}

// The job's turn in its phone's lane; its EXECUTE_END says so if later events push it out first
// or the session ends before its turn.
async::LaneWork lane_work(const HostContext& context, ControlJob job,
                          std::shared_ptr<const ControlChannelOptions> options) {
  // Copies the id and sequence before the job is moved into the work below, so a callback can log
  // without the job. The reason is kept as a view, so its text must outlive the callback.
  auto never_ran = [context, device_id = job.device_id,
                    sequence = job.sequence](std::string_view reason) {
    return [context, device_id, sequence, reason] {
      log_latency(context, dropped_end(device_id, sequence, reason));
    };
  };
  auto superseded = never_ran(kSupersededControl);
  auto dropped = never_ran(kSessionEndedControl);
  // The call moves the job out, so this work can run only once.
  return async::LaneWork{[context, job = std::move(job), options]() mutable {
                           return execute_shard_control(context, std::move(job), *options);
                         },
                         std::move(superseded), std::move(dropped)};
}

} // namespace

asio::awaitable<void> execute_shard_control(HostContext context, ControlJob job,
                                            ControlChannelOptions options) {
  const async::TimeSource& time = context.time();
  const auto waited = time.now() - job.queued_at;
  auto acquired = phase_details(job, "LOCK_ACQUIRED");
  acquired["executionQueueWaitMs"] = whole_millis(waited);
  acquired["timestampMs"] = wall_millis(context);
  log_latency(context, acquired);
  // A wait equal to the limit still runs: with stale_after at 500 ms, 500 ms executes and 501 ms
  // is dropped. The queue wait is already logged by then, so a stale event shows both lines.
  if (waited > options.stale_after) {
    log_latency(context, dropped_end(job.device_id, job.sequence, kStaleControlGuard));
    co_return;
  }
  const auto started = time.now();
  auto executing =
      execute_control_event(context, job.adb_path, job.scrcpy_server_path, job.adb_serial,
                            job.event, job.device_id, job.sequence, options.rule);
  const auto outcome = co_await std::move(executing);
  // A failed outcome is only logged, as success false; the duration leaves out the queue wait.
  log_latency(context, execute_end(job.device_id, job.sequence, outcome.has_value(),
                                   whole_millis(time.now() - started)));
}

asio::awaitable<void> consume_shard_control(HostContext context, std::filesystem::path adb_path,
                                            std::filesystem::path scrcpy_server_path,
                                            std::shared_ptr<webrtc::ShardPeer> peer,
                                            RefreshSenders refresh_senders,
                                            ControllableDevices controllable_devices,
                                            ControlChannelOptions options) {
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  const auto shared_options = std::make_shared<const ControlChannelOptions>(options);
  // The phones' lanes end with the consumer; what still waits in them ends with it, each event
  // with its EXECUTE_END.
  async::Lanes lanes(kControlLaneBound);
  std::unordered_map<std::string, std::int64_t> last_sequence_by_device;
  for (;;) {
    auto message = co_await webrtc::recv_shard_control_message(*peer);
    if (!message)
      co_return;
    // Measured before parsing, so the wait covers only the time since the message was received.
    // The timestamp is filled in later, for messages that get a latency line.
    const ReceiveFigures waiting{
        peer->control_messages.receiver.size(),
        whole_millis(std::chrono::steady_clock::now() - message->received_at), 0};
    auto envelope = read_shard_control_envelope(message->data);
    if (!envelope)
      continue;
    const auto target = controllable_devices.find(envelope->device_id);
    const bool controllable = target != controllable_devices.end();
    const auto last = last_sequence_by_device.find(envelope->device_id);
    // A phone with no queued event yet passes 0 as its last sequence. The execute route must imply
    // controllable, because target is dereferenced on it, and a route that is logged needs the
    // envelope's event to be set.
    const auto route = route_control_envelope(
        *envelope, controllable, last == last_sequence_by_device.end() ? 0 : last->second);
    if (route == EnvelopeRoute::refresh) {
      if (auto sender = refresh_senders.find(envelope->device_id); sender != refresh_senders.end())
        request_video_refresh(sender->second);
      continue;
    }
    if (route == EnvelopeRoute::ignored)
      continue;
    ReceiveFigures figures = waiting;
    figures.receive_timestamp_ms = wall_millis(context);
    log_latency(context, receive_latency_details(
                             *envelope, adb::input_event_kind_name(*envelope->event), figures));
    if (route != EnvelopeRoute::execute)
      continue;
    if (options.observe_activity)
      options.observe_activity(target->second.adb_serial);
    else
      observe_control_activity(context, target->second.adb_serial);
    // Set when the event is queued, not when it has run: once 7 is queued, the phone's next
    // message is routed against 7 even if 7 is later superseded or found stale.
    last_sequence_by_device[envelope->device_id] = envelope->sequence;
    ControlJob job{adb_path,
                   scrcpy_server_path,
                   context.time().now(),
                   std::move(*envelope->event),
                   envelope->device_id,
                   target->second.adb_serial,
                   envelope->sequence};
    auto entered = phase_details(job, "QUEUE_ENTER");
    entered["timestampMs"] = wall_millis(context);
    log_latency(context, entered);
    // The lane key comes from the envelope because the job is moved within this same call.
    lanes.push(runtime, envelope->device_id, lane_work(context, std::move(job), shared_options));
  }
}

} // namespace kavro::host
