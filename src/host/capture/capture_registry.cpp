/*
 * Starts a phone's shared video capture on its first subscription, keeps it going through failures
 * and takes it down again. Subscribing puts an entry in the registry and spawns run_video_capture,
 * which runs one pipeline after another on the same sender and removes its entry when it gives up.
 * Late consumers reach the cached keyframe and bootstrap units through that entry. The registry
 * lock guards the map, and the capture id tells an entry from a newer one under the same serial.
 */
#include "host/capture/capture_registry.hpp"

#include "adb/runner.hpp"
#include "core/text/utf8.hpp"
#include "host/capture/detail/capture_pipeline.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "mirror/control_execution.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <limits>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kProbeCommandLimit = 3s;
constexpr int kProbeAttempts = 3;
constexpr std::uint32_t kLongestBackoffStep = 4;

// Removes the serial's entry only while it is still the one `capture_id` names.
asio::awaitable<void> remove_own_video_entry(const HostRuntime& runtime, const std::string& serial,
                                             const Uuid& capture_id) {
  // A stop may have erased this capture's entry and a new subscription put another under the same
  // serial. Erasing by serial alone would take out the newer one, and the next subscriber would
  // start a second capture beside it.
  auto guard = co_await runtime.video_captures->lock.lock();
  auto& entries = runtime.video_captures->entries;
  if (auto found = entries.find(serial);
      found != entries.end() && found->second.capture_id == capture_id)
    entries.erase(found);
}

} // namespace

// A failed command uses up an attempt just like a wrong state, while a client that cannot be
// created gives false at once. No pause follows the last attempt, so a pause of 300 ms adds at
// most 600 ms.
asio::awaitable<bool> query_adb_device_state(adb::AdbTool adb, std::string serial,
                                             std::chrono::nanoseconds pause) {
  auto client = co_await adb::AdbClient::async_create(std::move(adb), kProbeCommandLimit);
  if (!client)
    co_return false;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    std::vector<std::string> args{"get-state"};
    auto state = co_await adb::run_adb_for_serial(*client, serial, std::move(args));
    if (state && text::trim(*state) == "device")
      co_return true;
    if (attempt < kProbeAttempts)
      co_await async::sleep(pause);
  }
  co_return false;
}

// Receivers stay subscribed across restarts because the runs share one sender. The loop ends when
// nobody listens, when the entry was stopped, when the adaptation fails, or when a run failed and
// adb does not report the phone ready. All these ways out lead to the removal of the entry at the
// end.
asio::awaitable<void> run_video_capture(HostRuntime runtime, std::string serial, VideoSender sender,
                                        std::shared_ptr<KeyframeCache> keyframe_cache,
                                        std::shared_ptr<BootstrapQueue> bootstrap_queue,
                                        async::watch::Receiver<bool> disconnected, Uuid capture_id,
                                        std::shared_ptr<IdleForwarders> idle_forwarders) {
  // Forwarders waiting in place for this capture's units wait for them themselves once it ends.
  const EndIdleForwardersOnExit ending(idle_forwarders);
  const auto& settings = *runtime.settings;
  std::uint32_t restarts = 0;
  while (sender.receiver_count() > 0) {
    {
      // A new run numbers its units from 1 again, so leftovers of the last run would not fit the
      // units that follow. Both locks are released before the run, or cached_video_keyframe and
      // snapshot_video_bootstrap would wait until it ended.
      auto guard = co_await keyframe_cache->lock.lock();
      keyframe_cache->unit.reset();
    }
    {
      auto guard = co_await bootstrap_queue->lock.lock();
      bootstrap_queue->units.clear();
    }
    auto ran = co_await run_capture_pipeline(runtime, serial, sender, keyframe_cache,
                                             bootstrap_queue, disconnected, idle_forwarders);
    if (!ran) {
      const auto reason = cut_reason(ran.error().message);
      log_capture_event(runtime, "VIDEO_CAPTURE_ERROR",
                        {{"deviceId", serial}, {"deviceIdKind", "adbSerial"}, {"reason", reason}});
      if (!is_adaptation_restart(ran.error().message)) {
        auto adaptation = adaptation_of(runtime);
        Status reported = adaptation ? (*adaptation)->report_capture_failure(serial, reason)
                                     : Status(fail(adaptation.error()));
        // A broken adaptation ends the capture: every restart would meet it again.
        if (!reported) {
          log_capture_event(runtime, "VIDEO_CAPTURE_ERROR",
                            {{"deviceId", serial},
                             {"deviceIdKind", "adbSerial"},
                             {"reason", cut_reason(reported.error().message)}});
          break;
        }
      }
    }
    if (*disconnected.borrow() || sender.receiver_count() == 0)
      break;
    if (restarts < std::numeric_limits<std::uint32_t>::max())
      ++restarts;
    if (!ran) {
      std::fprintf(stderr, "scrcpy capture for %s will retry: %s\n", serial.c_str(),
                   ran.error().message.c_str());
      if (!co_await query_adb_device_state(runtime.adb, serial, settings.probe_pause))
        break;
    }
    // With a base of 500 ms the waits are 1, 2, 4, 8 and again 8 s: the count is already 1 at the
    // first restart, and the shift stops at 4. Runs that ended without an error count too.
    const auto wait = settings.restart_backoff * (1u << std::min(restarts, kLongestBackoffStep));
    const async::TimeSource& time = runtime.context.time();
    co_await time.sleep_until(time.now() + wait);
  }
  co_await remove_own_video_entry(runtime, serial, capture_id);
}

asio::awaitable<VideoReceiver> subscribe_video_capture(HostRuntime runtime, std::string serial,
                                                       bool /*focused*/) {
  auto subscribed = co_await subscribe_video_forwarding(std::move(runtime), std::move(serial));
  co_return std::move(subscribed.units);
}

// The lock is held from the lookup to the insertion, so two first subscribers at the same moment
// still share one capture. The receiver made here has to live while the task starts, since
// run_video_capture ends at once when it counts no receivers.
asio::awaitable<VideoForwarding> subscribe_video_forwarding(HostRuntime runtime,
                                                            std::string serial) {
  auto& registry = *runtime.video_captures;
  auto guard = co_await registry.lock.lock();
  if (auto found = registry.entries.find(serial); found != registry.entries.end())
    co_return VideoForwarding{found->second.sender.subscribe(), found->second.idle_forwarders};
  auto [sender, receiver] = async::broadcast::channel<EncodedAccessUnit>(kVideoBroadcastCapacity);
  const auto capture_id = Uuid::new_v4();
  auto keyframe_cache = std::make_shared<KeyframeCache>();
  auto bootstrap_queue = std::make_shared<BootstrapQueue>();
  // The capture's home, whoever asked first: the forwarders of its viewers run there too. The
  // capture holds its place there until it ends.
  auto place = runtime.capture_homes->take(serial);
  auto idle_forwarders = std::make_shared<IdleForwarders>(place.runtime().executor());
  auto [disconnect, disconnected] = async::watch::channel<bool>(false);
  registry.entries.emplace(serial, VideoCaptureEntry{sender,
                                                     keyframe_cache,
                                                     bootstrap_queue,
                                                     std::move(disconnect),
                                                     capture_id,
                                                     {},
                                                     idle_forwarders});
  guard.unlock();

  auto task = spawn_in_place(
      std::move(place), run_video_capture(runtime, serial, std::move(sender),
                                          std::move(keyframe_cache), std::move(bootstrap_queue),
                                          std::move(disconnected), capture_id, idle_forwarders));
  guard = co_await registry.lock.lock();
  // The entry can be gone or replaced by now, through a stop or the capture's own end. A stop in
  // that gap found no task handle in the entry, so the task is aborted here instead.
  if (auto found = registry.entries.find(serial);
      found != registry.entries.end() && found->second.capture_id == capture_id)
    found->second.task_abort = std::move(task);
  else
    task.abort();
  co_return VideoForwarding{std::move(receiver), std::move(idle_forwarders)};
}

void drop_queued_units(VideoReceiver& video) {
  while (auto waiting = video.poll()) {
    // An empty queue ends the loop through poll(), and a lag error just moves on to the next unit.
    // A closed channel needs this exit of its own.
    if (!*waiting && waiting->error().kind() == async::broadcast::RecvError::Kind::closed)
      break;
  }
}

// Holding the receiver is what counts, because run_video_capture restarts its pipeline only while
// the sender has receivers. A lag error is ignored like a unit.
asio::awaitable<void> keep_capture_warm(VideoReceiver receiver) {
  for (;;) {
    auto unit = co_await receiver.recv();
    if (!unit && unit.error().kind() == async::broadcast::RecvError::Kind::closed)
      co_return;
  }
}

// The registry lock is held just long enough to copy the shared pointer, so waiting for one
// phone's queue does not hold up the others. The pointer keeps the queue alive if the entry is
// erased meanwhile.
asio::awaitable<std::vector<EncodedAccessUnit>> snapshot_video_bootstrap(HostRuntime runtime,
                                                                         std::string serial) {
  std::shared_ptr<BootstrapQueue> queue;
  {
    auto guard = co_await runtime.video_captures->lock.lock();
    auto& entries = runtime.video_captures->entries;
    if (auto found = entries.find(serial); found != entries.end())
      queue = found->second.bootstrap_queue;
  }
  if (!queue)
    co_return std::vector<EncodedAccessUnit>{};
  auto guard = co_await queue->lock.lock();
  co_return std::vector<EncodedAccessUnit>(queue->units.begin(), queue->units.end());
}

asio::awaitable<std::optional<EncodedAccessUnit>> cached_video_keyframe(HostRuntime runtime,
                                                                        std::string serial) {
  // Locks in the same two steps as snapshot_video_bootstrap. No value means no capture, or no
  // keyframe yet in the current run.
  std::shared_ptr<KeyframeCache> cache;
  {
    auto guard = co_await runtime.video_captures->lock.lock();
    auto& entries = runtime.video_captures->entries;
    if (auto found = entries.find(serial); found != entries.end())
      cache = found->second.keyframe_cache;
  }
  if (!cache)
    co_return std::nullopt;
  auto guard = co_await cache->lock.lock();
  co_return cache->unit;
}

// The video lock stays held to the end, so a new subscription cannot start a capture for this
// phone before the old adaptation state is forgotten.
asio::awaitable<void> stop_device_captures(HostRuntime runtime, std::string serial) {
  auto video = co_await runtime.video_captures->lock.lock();
  auto& entries = runtime.video_captures->entries;
  if (auto found = entries.find(serial); found != entries.end()) {
    VideoCaptureEntry entry = std::move(found->second);
    entries.erase(found);
    entry.disconnected.send(true);
    entry.task_abort.abort();
  }
  {
    // Taken while the video lock is held: code that needs both has to keep this order, or two
    // tasks could wait for each other.
    auto audio = co_await runtime.audio_captures->lock.lock();
    runtime.audio_captures->entries.erase(serial);
  }
  // Nothing is left to stop when the adaptation is broken or absent: its state goes with it.
  if (auto adaptation = adaptation_of(runtime))
    static_cast<void>((*adaptation)->forget(serial));
}

asio::awaitable<void> release_device_streaming(HostContext context, std::filesystem::path adb_path,
                                               std::filesystem::path scrcpy_server_path,
                                               std::string serial) {
  auto runtime = shared_host_runtime(context, std::move(adb_path), std::move(scrcpy_server_path));
  co_await stop_device_captures(std::move(runtime), serial);
  // The control session goes last, after the captures have been told to stop.
  co_await context.control_sessions().remove(serial);
}

} // namespace kavro::host
