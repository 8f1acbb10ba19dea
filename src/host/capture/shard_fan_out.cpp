#include "host/capture/shard_fan_out.hpp"

#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/detail/idle_forwarders.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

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

struct Wake {};

class Forwarder;

// A forwarder's place among its capture's idle forwarders. While `parked`, the forwarder's
// coroutine waits in Forwarder::park and the capture's task acts for it under `mutex`: it takes
// the forwarder's next unit and writes it, so that the units of the track keep their order
// whoever writes them. Either side ends the parking under the lock; from then on only the
// forwarder touches its state.
class Parking : public IdleForwarders::Member {
public:
  Parking(Forwarder& forwarder, async::mpsc::Sender<Wake> wake)
      : forwarder_(forwarder), wake_(std::move(wake)) {}

  void take_published_unit() override;
  void capture_ended() override;

  std::mutex mutex;
  bool parked = false;
  // With the lock held: parking ends and the forwarder wakes.
  void end_locked() {
    parked = false;
    (void)wake_.try_send(Wake{});
  }

private:
  Forwarder& forwarder_;
  async::mpsc::Sender<Wake> wake_;
};

class Forwarder {
public:
  Forwarder(HostRuntime runtime, std::string device_id, std::string adb_serial,
            std::shared_ptr<webrtc::ShardPeer> shard, RefreshReceiver refresh)
      : runtime_(std::move(runtime)), device_id_(std::move(device_id)),
        adb_serial_(std::move(adb_serial)), shard_(std::move(shard)), refresh_(std::move(refresh)) {
    auto [wake, woken] = async::mpsc::channel<Wake>(1);
    woken_ = std::move(woken);
    parking_ = std::make_shared<Parking>(*this, std::move(wake));
  }

  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  asio::awaitable<Status> run();

  // The capture's task, for a parked forwarder, with its parking's lock held.
  void take_in_place(Parking& parking);

private:
  enum class Next { go_on, resubscribe, peer_closed };

  asio::awaitable<bool> write(const EncodedAccessUnit& unit, std::string_view path,
                              std::chrono::nanoseconds duration);
  asio::awaitable<void> bootstrap(std::string_view path);
  void discard_waiting();
  void report_queue();
  asio::awaitable<void> serve_refreshes();
  asio::awaitable<Next> forward(VideoReceiver::output_type received);
  Next after_failed_write();
  bool refresh_waiting() const;
  // What the capture left when it ended the parking: a unit (or the subscription's error) it
  // took that the forwarder forwards itself, or a write that failed.
  struct Unparked {
    std::optional<VideoReceiver::output_type> handed_back;
    bool write_failed = false;
  };
  asio::awaitable<Unparked> park();

  HostRuntime runtime_;
  std::string device_id_;
  std::string adb_serial_;
  std::shared_ptr<webrtc::ShardPeer> shard_;
  RefreshReceiver refresh_;
  bool refresh_open_ = true;
  VideoReceiver subscription_;
  std::shared_ptr<IdleForwarders> idle_;
  bool awaiting_keyframe_ = false;
  Clock::time_point last_queue_report_ = Clock::now() - 2s;
  async::mpsc::Receiver<Wake> woken_;
  std::shared_ptr<Parking> parking_;
  // Written by the capture under the parking's lock.
  Unparked unparked_;
};

void Parking::take_published_unit() {
  std::lock_guard lock(mutex);
  if (parked)
    forwarder_.take_in_place(*this);
}

void Parking::capture_ended() {
  std::lock_guard lock(mutex);
  if (parked)
    end_locked();
}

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

bool Forwarder::refresh_waiting() const {
  const auto check = refresh_.ready_check();
  std::lock_guard lock(check.queue->mutex());
  return check.ready(check.context);
}

// As the forwarder's own loop would do it on receiving the unit: a refresh waiting is served
// first, a unit waits for room, and every write is logged the same.
void Forwarder::take_in_place(Parking& parking) {
  if (refresh_waiting()) {
    parking.end_locked();
    return;
  }
  auto received = subscription_.poll();
  if (!received)
    return;
  if (!*received) {
    unparked_.handed_back = std::move(received);
    parking.end_locked();
    return;
  }
  const auto& unit = **received;
  // Only this task writes to the track while the forwarder is parked, so the room it sees now
  // stays for the write: a unit that has to wait for room is the forwarder's own to write.
  const std::size_t size = unit.bytes ? unit.bytes->size() : 0;
  if (!webrtc::shard_video_track_has_room(*shard_, device_id_, size)) {
    unparked_.handed_back = std::move(received);
    parking.end_locked();
    return;
  }
  log_video_webrtc_write(runtime_, device_id_, adb_serial_, unit, "live");
  auto written =
      webrtc::write_shard_video_sample_now(*shard_, device_id_, unit.bytes, kLiveDuration);
  if (!written) {
    unparked_.handed_back = std::move(received);
    parking.end_locked();
    return;
  }
  if (!*written) {
    unparked_.write_failed = true;
    parking.end_locked();
    return;
  }
  report_queue();
}

// Waits among the capture's idle forwarders until the capture hands something back, a refresh
// comes, or the capture ends; what the capture handed back is forwarded by the caller.
asio::awaitable<Forwarder::Unparked> Forwarder::park() {
  while (woken_.try_recv()) {
  }
  unparked_ = Unparked{};
  {
    std::lock_guard lock(parking_->mutex);
    parking_->parked = true;
  }
  struct Leave {
    explicit Leave(Forwarder& forwarder) noexcept : forwarder(forwarder) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
      {
        std::lock_guard lock(forwarder.parking_->mutex);
        forwarder.parking_->parked = false;
      }
      forwarder.idle_->remove(*forwarder.parking_);
    }
    Forwarder& forwarder;
  };
  const auto home = async::Runtime::of(co_await asio::this_coro::executor).executor();
  if (!idle_->add(parking_, home)) {
    // Another runtime's capture, or one that has ended: the forwarder takes its units itself.
    std::lock_guard lock(parking_->mutex);
    parking_->parked = false;
    idle_.reset();
    co_return Unparked{};
  }
  std::optional<Leave> leave(std::in_place, *this);
  // A unit published before the forwarder joined is not handed over: the forwarder takes it.
  if (subscription_.backlog() == 0) {
    auto chosen = co_await async::select(refresh_, woken_);
    leave.reset();
    if (chosen.index() == 0) {
      if (std::get<0>(chosen))
        co_await bootstrap("refresh-bootstrap");
      else
        refresh_open_ = false;
    }
  }
  leave.reset();
  co_return std::exchange(unparked_, Unparked{});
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

Forwarder::Next Forwarder::after_failed_write() {
  if (webrtc::is_peer_closed(shard_->peer))
    return Next::peer_closed;
  awaiting_keyframe_ = true;
  discard_waiting();
  return Next::go_on;
}

asio::awaitable<Forwarder::Next> Forwarder::forward(VideoReceiver::output_type received) {
  if (!received) {
    if (received.error().kind() == async::broadcast::RecvError::Kind::closed)
      co_return Next::resubscribe;
    awaiting_keyframe_ = true;
    discard_waiting();
    co_return Next::go_on;
  }
  co_await serve_refreshes();
  const auto& unit = *received;
  if (awaiting_keyframe_ && !unit.is_keyframe)
    co_return Next::go_on;
  if (co_await write(unit, "live", kLiveDuration)) {
    awaiting_keyframe_ = false;
    co_return Next::go_on;
  }
  co_return after_failed_write();
}

asio::awaitable<Status> Forwarder::run() {
  const auto& settings = *runtime_.settings;
  for (;;) {
    if (webrtc::is_peer_closed(shard_->peer))
      co_return fail(kSharedPeerClosed);
    auto subscribed = co_await subscribe_video_forwarding(runtime_, adb_serial_);
    subscription_ = std::move(subscribed.units);
    idle_ = std::move(subscribed.idle);
    discard_waiting();
    co_await bootstrap("bootstrap");
    Next next = Next::go_on;
    while (next == Next::go_on) {
      report_queue();
      co_await serve_refreshes();
      std::optional<VideoReceiver::output_type> received;
      if (idle_ && refresh_open_ && !awaiting_keyframe_ && subscription_.backlog() == 0) {
        auto unparked = co_await park();
        if (unparked.write_failed)
          next = after_failed_write();
        else if (unparked.handed_back)
          next = co_await forward(std::move(*unparked.handed_back));
        continue;
      }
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
      next = co_await forward(std::move(*received));
    }
    if (next == Next::peer_closed)
      co_return fail(kSharedPeerClosed);
    idle_.reset();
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
