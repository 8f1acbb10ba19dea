/*
 * Runs the writer that carries queued host events into the log file and adds health lines with the
 * current drop count. Events are formatted on the caller's thread and then only offered to the
 * channel, so file access stays on the writer thread.
 */
#include "shell/detail/host_diagnostics.hpp"

#include "shell/adb_endpoint_root.hpp"
#include "shell/registries.hpp"

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogFolder = "host/logs";
constexpr std::string_view kLogFile = "shared-host-diagnostics.log";

struct ProcessHostLog {
  HostDiagnosticsLog log{adb_endpoint_root()};
};

} // namespace

HostDiagnosticsLog::HostDiagnosticsLog(std::optional<stdfs::path> endpoint_root,
                                       DiagnosticsWriterOptions options)
    : endpoint_root_(std::move(endpoint_root)), options_(std::move(options)) {
  // Started in the body, when every member is ready, because the new thread reads the root and the
  // options at once.
  channel_.start([this](DiagnosticsChannel& channel) { run_writer(channel); });
}

void HostDiagnosticsLog::run_writer(DiagnosticsChannel& channel) const {
  if (!endpoint_root_)
    return channel.writer_ended();
  const auto fd = BufferedLogFile::open_append(*endpoint_root_ / kLogFolder, kLogFile);
  if (!fd)
    return channel.writer_ended();
  BufferedLogFile file(*fd, channel);

  const Clock& clock = *options_.clock;
  // The drop count is read before this flush, so lines lost in it appear only in the next health
  // line.
  auto write_health = [&] {
    // Failures are not fatal here: lost lines are counted and the writer goes on.
    (void)file.write_line(health_line(clock.now_utc(), channel.dropped()), false);
    (void)file.flush();
    return clock.now_monotonic();
  };
  MonotonicTime last_flush = clock.now_monotonic();
  for (std::string line;;) {
    if (options_.at_each_pass)
      options_.at_each_pass();
    switch (channel.take_until(std::chrono::steady_clock::now() + options_.interval, line)) {
    case DiagnosticsChannel::Take::Line:
      (void)file.write_line(line);
      // Under a steady flow the wait never times out, so elapsed time is checked here too. With an
      // interval of 1 s and a line every 300 ms, the fourth line, at 1.2 s, brings the health
      // line.
      if (const MonotonicTime now = clock.now_monotonic(); now - last_flush >= options_.interval) {
        last_flush = write_health();
      }
      break;
    case DiagnosticsChannel::Take::Timeout:
      last_flush = write_health();
      break;
    case DiagnosticsChannel::Take::Closed:
      (void)file.flush();
      return;
    }
  }
}

void log_host_event(std::string_view name, const json::Value& details) {
  std::string line = format_event_line(system_clock().now_utc(), name, details);
  process_wide<ProcessHostLog>().log.offer(std::move(line));
}

} // namespace kavro::shell
