/*
 * Hands a host event to the caller's log when one is set, otherwise to the shell's.
 */
#include "mirror/host_events.hpp"

#include "shell/host_diagnostics.hpp"

namespace kavro::mirror {

void record_host_event(const HostEventLog& log, std::string_view name, const json::Value& details) {
  if (log) {
    log(name, details);
  } else {
    shell::log_host_event(name, details);
  }
}

} // namespace kavro::mirror
