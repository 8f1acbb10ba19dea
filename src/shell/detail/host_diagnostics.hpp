#pragma once

// The host diagnostics log, `host/logs/shared-host-diagnostics.log` in the packaged ADB
// endpoint's folder: the host-side events of capture, streaming and the screen mirroring engine,
// one event line each, appended by a thread of its own. Logging an event never waits and never
// fails towards its caller.

#include "core/json/value.hpp"
#include "shell/detail/diagnostics_channel.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::shell {

// One host log with its writer thread, started at construction. Without an endpoint folder the
// writer ends at once and every line is dropped (and counted). The program has one, created by
// the first host event; tests make their own.
class HostDiagnosticsLog {
public:
  explicit HostDiagnosticsLog(std::optional<std::filesystem::path> endpoint_root,
                              DiagnosticsWriterOptions options = {});

  // Queues a finished line without waiting; a full queue drops it and raises the counter.
  void offer(std::string line) { (void)channel_.offer(std::move(line)); }
  std::uint64_t dropped() const { return channel_.dropped(); }

private:
  void run_writer(DiagnosticsChannel& channel) const;

  std::optional<std::filesystem::path> endpoint_root_;
  DiagnosticsWriterOptions options_;
  DiagnosticsChannel channel_; // last: its writer is stopped before the rest goes
};

// Formats "<ms> [NAME] <details>" (details as compact JSON, keys in byte order at every depth)
// and offers it to the process's host log, created on the first event in the endpoint folder
// known at that moment.
void log_host_event(std::string_view name, const json::Value& details);

} // namespace kavro::shell
