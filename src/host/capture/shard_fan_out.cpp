#include "host/capture/shard_fan_out.hpp"

#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "host/capture/capture_registry.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"

#include <algorithm>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBootstrapDuration = 1ms;
constexpr auto kLiveDuration = 50ms;
constexpr auto kQueueReportEvery = 1s;
constexpr std::uint64_t kWriteEventEvery = 20;
constexpr std::uint64_t kDelayEventAboveMs = 100;
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kQueueNote = "EncodedAccessUnit has no cross-machine capture timestamp";

class Forwarder {
public:
  Forwarder(HostRuntime runtime, std::string device_id, std::string adb_serial,
            std::shared_ptr<webrtc::ShardPeer> shard, RefreshReceiver refresh)
      : runtime_(std::move(runtime)), device_id_(std::move(device_id)),
        adb_serial_(std::move(adb_serial)), shard_(std::move(shard)), refresh_(std::move(refresh)) {
  }

  asio::awaitable<Status> run();

private:
  asio::awaitable<bool> write(const EncodedAccessUnit& unit, std::string_view path,
                              std::chrono::nanoseconds duration);
  asio::awaitable<void> bootstrap(std::string_view path);
  void discard_waiting();
  void report_queue();
  asio::awaitable<void> serve_refreshes();

  HostRuntime runtime_;
  std::string device_id_;
  std::string adb_serial_;
  std::shared_ptr<webrtc::ShardPeer> shard_;
  RefreshReceiver refresh_;
  bool refresh_open_ = true;
  VideoReceiver subscription_;
  bool awaiting_keyframe_ = false;
  Clock::time_point last_queue_report_ = Clock::now() - 2s;
};

asio::awaitable<bool> Forwarder::write(const EncodedAccessUnit& unit, std::string_view path,
                                       std::chrono::nanoseconds duration) {
  log_video_webrtc_write(runtime_, device_id_, adb_serial_, unit, path);
  // The write waits only for room in the track's queue, so its own bound on that wait is the
  // write limit: no timer per unit.
  auto written = co_await webrtc::write_shard_video_sample(
      *shard_, device_id_, unit.bytes, duration, runtime_.settings->fan_out_write_limit);
  co_return written.has_value();
}

asio::awaitable<void> Forwarder::bootstrap(std::string_view path) {
  const auto units = co_await snapshot_video_bootstrap(runtime_, adb_serial_);
  if (units.empty() || !units.front().is_keyframe) {
    awaiting_keyframe_ = true;
    co_return;
  }
  for (const auto& unit : units) {
    if (!co_await write(unit, path, kBootstrapDuration)) {
      awaiting_keyframe_ = true;
      co_return;
    }
  }
  awaiting_keyframe_ = false;
}

void Forwarder::discard_waiting() {
  while (auto waiting = subscription_.poll()) {
    if (!*waiting && waiting->error().kind() == async::broadcast::RecvError::Kind::closed)
      break;
  }
}

void Forwarder::report_queue() {
  const auto now = Clock::now();
  if (now - last_queue_report_ < kQueueReportEvery)
    return;
  log_capture_event(runtime_, "VIDEO_QUEUE",
                    {{"deviceId", device_id_},
                     {"captureBroadcastQueueLength", subscription_.backlog()},
                     {"encodeQueueLength", kUnavailable},
                     {"decodeQueueLength", kUnavailable},
                     {"renderQueueLength", kUnavailable},
                     {"oldestFrameAgeMs", kUnavailable},
                     {"note", kQueueNote}});
  last_queue_report_ = now;
}

// Every refresh already waiting is served before the next live unit.
asio::awaitable<void> Forwarder::serve_refreshes() {
  while (refresh_open_) {
    auto request = refresh_.try_recv();
    if (!request) {
      refresh_open_ = request.error() != async::mpsc::TryRecvError::closed;
      break;
    }
    co_await bootstrap("refresh-bootstrap");
    report_queue();
  }
}

asio::awaitable<Status> Forwarder::run() {
  const auto& settings = *runtime_.settings;
  for (;;) {
    if (webrtc::is_peer_closed(shard_->peer))
      co_return fail(kSharedPeerClosed);
    subscription_ = co_await subscribe_video_capture(runtime_, adb_serial_);
    discard_waiting();
    co_await bootstrap("bootstrap");
    for (;;) {
      report_queue();
      co_await serve_refreshes();
      std::optional<VideoReceiver::output_type> received;
      if (refresh_open_) {
        auto chosen = co_await async::select(refresh_, subscription_);
        if (chosen.index() == 0) {
          if (std::get<0>(chosen))
            co_await bootstrap("refresh-bootstrap");
          else
            refresh_open_ = false;
          continue;
        }
        received = std::move(std::get<1>(chosen));
      } else {
        received = co_await subscription_.recv();
      }
      if (!*received) {
        if (received->error().kind() == async::broadcast::RecvError::Kind::closed)
          break;
        awaiting_keyframe_ = true;
        discard_waiting();
        continue;
      }
      co_await serve_refreshes();
      const auto& unit = **received;
      if (awaiting_keyframe_ && !unit.is_keyframe)
        continue;
      if (co_await write(unit, "live", kLiveDuration)) {
        awaiting_keyframe_ = false;
        continue;
      }
      if (webrtc::is_peer_closed(shard_->peer))
        co_return fail(kSharedPeerClosed);
      awaiting_keyframe_ = true;
      discard_waiting();
    }
    co_await async::sleep(settings.fan_out_rejoin_pause);
    subscription_ = VideoReceiver();
  }
}

} // namespace

std::pair<RefreshSender, RefreshReceiver> refresh_channel() {
  return async::mpsc::channel<RefreshRequest>(kRefreshCapacity);
}

void request_video_refresh(RefreshSender& sender) {
  (void)sender.try_send(RefreshRequest{});
}

void log_video_webrtc_write(const HostRuntime& runtime, std::string_view device_id,
                            std::string_view adb_serial, const EncodedAccessUnit& unit,
                            std::string_view write_path) {
  const auto now = Clock::now();
  const std::uint64_t waited =
      unit.captured_at > now
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.captured_at)
                    .count());
  const bool sampled = unit.is_keyframe || unit.frame_sequence % kWriteEventEvery == 0;
  const bool delayed = waited > kDelayEventAboveMs;
  // Every unit of every viewer passes here and most log nothing: the details are built only for
  // those that do.
  if (!sampled && !delayed)
    return;
  const json::Value details{
      {"deviceId", device_id},
      {"adbSerial", adb_serial},
      {"frameSequence", unit.frame_sequence},
      {"hostCaptureTimestampMs", unit.host_capture_timestamp_ms},
      {"hostWebrtcWriteTimestampMs",
       static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_millis(), 0))},
      {"captureToWriteMs", waited},
      {"accessUnitBytes", unit.bytes ? unit.bytes->size() : 0},
      {"isKeyframe", unit.is_keyframe},
      {"writePath", write_path}};
  if (sampled)
    log_capture_event(runtime, "VIDEO_WEBRTC_WRITE", details);
  if (delayed)
    log_capture_event(runtime, "VIDEO_WEBRTC_WRITE_DELAY", details);
}

asio::awaitable<Status> forward_shard_video(HostRuntime runtime, std::string device_id,
                                            std::string adb_serial,
                                            std::shared_ptr<webrtc::ShardPeer> shard,
                                            RefreshReceiver refresh) {
  Forwarder forwarder(std::move(runtime), std::move(device_id), std::move(adb_serial),
                      std::move(shard), std::move(refresh));
  co_return co_await forwarder.run();
}

} // namespace kavro::host
