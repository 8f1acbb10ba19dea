/*
 * Wraps log_host_event in a callable without state, so copies share one log.
 */
#include "shell/host_events.hpp"

#include "shell/detail/host_diagnostics.hpp"

namespace kavro::shell {

HostEventLog host_diagnostics_log() {
  return [](std::string_view name, const json::Value& details) { log_host_event(name, details); };
}

} // namespace kavro::shell
