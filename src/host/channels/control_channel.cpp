#include "host/channels/control_channel.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "webrtc/shard_channels.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace kavro::host {
namespace {

namespace asio = boost::asio;

const Clock& wall_of(const ControlChannelOptions& options) {
  return options.wall_clock ? *options.wall_clock : system_clock();
}

std::int64_t wall_millis(const ControlChannelOptions& options) {
  return std::max<std::int64_t>(now_unix_millis(wall_of(options)), 0);
}

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void log_latency(const ControlChannelOptions& options, json::Value details) {
  mirror::record_host_event(options.events, kControlLatency, details);
}

json::Value phase_details(const ControlJob& job, std::string_view phase) {
  return json::Value{{"deviceId", job.device_id},
                     {"event", adb::input_event_kind_name(job.event)},
                     {"eventId", job.sequence},
                     {"phase", phase}};
}

json::Value execute_end(const ControlJob& job, bool success, std::uint64_t duration_ms) {
  return json::Value{{"ack", kAckUnavailable},  {"deviceId", job.device_id},
                     {"eventId", job.sequence}, {"executeDurationMs", duration_ms},
                     {"phase", "EXECUTE_END"},  {"success", success}};
}

} // namespace

asio::awaitable<void> execute_shard_control(ControlJob job, ControlChannelOptions options) {
  auto held = co_await job.control_lock->lock();
  const auto waited = options.time->now() - job.queued_at;
  auto acquired = phase_details(job, "LOCK_ACQUIRED");
  acquired["executionQueueWaitMs"] = whole_millis(waited);
  acquired["timestampMs"] = wall_millis(options);
  log_latency(options, std::move(acquired));
  if (waited > options.stale_after) {
    auto stale = execute_end(job, false, 0);
    stale["reason"] = kStaleControlGuard;
    log_latency(options, std::move(stale));
    co_return;
  }
  const auto started = options.time->now();
  auto executing = execute_control_event(job.adb_path, job.scrcpy_server_path, job.adb_serial,
                                         job.event, job.device_id, job.sequence, options.rule);
  const auto outcome = co_await std::move(executing);
  log_latency(options,
              execute_end(job, outcome.has_value(), whole_millis(options.time->now() - started)));
}

asio::awaitable<void>
consume_shard_control(std::filesystem::path adb_path, std::filesystem::path scrcpy_server_path,
                      std::shared_ptr<webrtc::ShardPeer> peer, RefreshSenders refresh_senders,
                      ControllableDevices controllable_devices, ControlChannelOptions options) {
  auto& runtime = async::Runtime::of(co_await asio::this_coro::executor);
  std::unordered_map<std::string, std::int64_t> last_sequence_by_device;
  for (;;) {
    auto message = co_await webrtc::recv_shard_control_message(*peer);
    if (!message)
      co_return;
    const ReceiveFigures waiting{
        peer->control_messages.receiver.size(),
        whole_millis(std::chrono::steady_clock::now() - message->received_at), 0};
    auto envelope = read_shard_control_envelope(message->data);
    if (!envelope)
      continue;
    const auto target = controllable_devices.find(envelope->device_id);
    const bool controllable = target != controllable_devices.end();
    const auto last = last_sequence_by_device.find(envelope->device_id);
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
    figures.receive_timestamp_ms = wall_millis(options);
    log_latency(options, receive_latency_details(
                             *envelope, adb::input_event_kind_name(*envelope->event), figures));
    if (route != EnvelopeRoute::execute)
      continue;
    if (options.observe_activity)
      options.observe_activity(target->second.adb_serial);
    last_sequence_by_device[envelope->device_id] = envelope->sequence;
    ControlJob job{adb_path,
                   scrcpy_server_path,
                   options.time->now(),
                   std::move(*envelope->event),
                   envelope->device_id,
                   target->second.adb_serial,
                   target->second.control_lock,
                   envelope->sequence};
    auto entered = phase_details(job, "QUEUE_ENTER");
    entered["timestampMs"] = wall_millis(options);
    log_latency(options, std::move(entered));
    async::spawn(runtime, execute_shard_control(std::move(job), options)).detach();
  }
}

} // namespace kavro::host
