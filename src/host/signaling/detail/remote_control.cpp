/*
 * Carries out a remote control event once its turn in the phone's lane comes, or discards it when
 * it has waited too long. The outcome goes to no caller: a stale, failed or superseded event ends
 * as one text line in the context's sink.
 */
#include "host/signaling/detail/remote_control.hpp"

namespace kavro::host {

boost::asio::awaitable<void> apply_remote_control_event(HostContext context, RemoteControlJob job,
                                                        RemoteControlOptions options) {
  // The comparison is strict: with the default limit an event that waited exactly 750 ms still
  // runs.
  if (context.time().now() - job.received_at > options.stale_after) {
    context.lines()(std::string(kStaleControlPrefix) + job.adb_serial);
    co_return;
  }
  auto executing = execute_control_event(
      context, std::move(job.adb_path), std::move(job.scrcpy_server_path), job.adb_serial,
      std::move(job.event), job.adb_serial, job.sequence, std::move(options.rule));
  auto outcome = co_await std::move(executing);
  if (!outcome)
    context.lines()(std::string(kControlFailedPrefix) + outcome.error().message);
}

async::LaneWork remote_control_work(HostContext context, RemoteControlJob job,
                                    RemoteControlOptions options) {
  // Copies the sink and the serial before the lambda below moves the context and the job away.
  auto superseded = [lines = context.lines(), serial = job.adb_serial] {
    lines(std::string(kSupersededControlPrefix) + serial);
  };
  return async::LaneWork{
      [context = std::move(context), job = std::move(job), options = std::move(options)]() mutable {
        return apply_remote_control_event(std::move(context), std::move(job), std::move(options));
      },
      std::move(superseded),
      // The connection's end drops what still waits without a line.
      {}};
}

} // namespace kavro::host
