#include "shell/shared_diagnostics.hpp"

#include "shell/registries.hpp"

#include <memory>
#include <mutex>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogFile = "logs/shared-diagnostics.log";

struct ProcessSharedLog {
  std::once_flag created;
  std::unique_ptr<SharedDiagnosticsLog> log;
};

} // namespace

Status check_diagnostic_line(std::string_view line) {
  if (line.empty() || line.size() > kMaxDiagnosticLineBytes ||
      line.find_first_of("\r\n") != std::string_view::npos) {
    return fail(kInvalidDiagnosticLine);
  }
  return {};
}

SharedDiagnosticsLog::SharedDiagnosticsLog(stdfs::path runtime_root,
                                           DiagnosticsWriterOptions options)
    : runtime_root_(std::move(runtime_root)), options_(std::move(options)) {
  channel_.start([this](DiagnosticsChannel& channel) { run_writer(channel); });
}

Status SharedDiagnosticsLog::append(std::string_view line) {
  if (auto valid = check_diagnostic_line(line); !valid)
    return valid;
  switch (channel_.offer(std::string(line))) {
  case DiagnosticsChannel::Offer::Queued:
    return {};
  case DiagnosticsChannel::Offer::Full:
    return fail(kDiagnosticQueueFull);
  case DiagnosticsChannel::Offer::Closed:
    break;
  }
  return fail(kDiagnosticWriterStopped);
}

void SharedDiagnosticsLog::run_writer(DiagnosticsChannel& channel) const {
  // The root is made if missing; its `logs` folder is start-up's.
  const auto fd = BufferedLogFile::open_append(runtime_root_, kLogFile);
  if (!fd)
    return channel.writer_ended();
  BufferedLogFile file(*fd, channel);

  // The first tick falls at once; ticks missed while the writer was busy are made up, not
  // skipped. A due tick is served before the next line, so a flood of lines cannot starve it.
  auto next_tick = std::chrono::steady_clock::now();
  for (std::string line;;) {
    if (options_.at_each_pass)
      options_.at_each_pass();
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += options_.interval;
      // Health lines and flushes that fail are not fatal: the next tick tries again.
      (void)file.write_line(health_line(options_.clock->now_utc(), channel.dropped()), false);
      (void)file.flush();
      continue;
    }
    switch (channel.take_until(next_tick, line)) {
    case DiagnosticsChannel::Take::Line:
      if (!file.write_line(line)) {
        (void)file.flush();
        return channel.writer_ended();
      }
      break;
    case DiagnosticsChannel::Take::Timeout:
      break;
    case DiagnosticsChannel::Take::Closed:
      (void)file.flush();
      return;
    }
  }
}

Status append_shared_diagnostic(std::string_view line, const RuntimeRootSlot& root_slot) {
  if (auto valid = check_diagnostic_line(line); !valid)
    return valid;
  auto root = root_slot.root();
  if (!root)
    return std::unexpected(root.error());
  auto& shared = process_wide<ProcessSharedLog>();
  // The root is fixed for the life of the process, so the first caller's root is every caller's.
  std::call_once(shared.created,
                 [&] { shared.log = std::make_unique<SharedDiagnosticsLog>(*root); });
  return shared.log->append(line);
}

} // namespace kavro::shell
