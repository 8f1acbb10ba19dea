/*
 * Carries out control events one at a time per phone: the mutex from lock_for travels in the job,
 * and apply_remote_control_event holds it until its event is finished.
 */
#include "host/signaling/remote_control.hpp"

namespace kavro::host {

boost::asio::awaitable<std::shared_ptr<async::Mutex>> ControlLocks::lock_for(std::string serial) {
  // Guards the table only for the lookup; the phone's own mutex is returned unlocked.
  auto held = co_await lock_.lock();
  auto& entry = locks_[std::move(serial)];
  if (!entry)
    entry = std::make_shared<async::Mutex>();
  co_return entry;
}

boost::asio::awaitable<void> apply_remote_control_event(RemoteControlJob job,
                                                        RemoteControlOptions options) {
  auto held = co_await job.control_lock->lock();
  // Checked once the lock is held, since the wait for it may have used up the time.
  if (options.time->now() - job.received_at > options.stale_after) {
    options.lines(std::string(kStaleControlPrefix) + job.adb_serial);
    co_return;
  }
  auto executing = execute_control_event(std::move(job.adb_path), std::move(job.scrcpy_server_path),
                                         job.adb_serial, std::move(job.event), job.adb_serial,
                                         job.sequence, std::move(options.rule));
  auto outcome = co_await std::move(executing);
  if (!outcome)
    options.lines(std::string(kControlFailedPrefix) + outcome.error().message);
}

} // namespace kavro::host
