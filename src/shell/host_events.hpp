#pragma once

// Where the engine's host events go: the host diagnostics log, or whatever a caller (a test)
// puts in its place.

#include "core/json/value.hpp"

#include <functional>
#include <string_view>

namespace kavro::shell {

using HostEventLog = std::function<void(std::string_view name, const json::Value& details)>;

// A log that writes into the process's host diagnostics log.
HostEventLog host_diagnostics_log();

// Through `log` when it is set, else into the process's host diagnostics log.
void record_host_event(const HostEventLog& log, std::string_view name, const json::Value& details);

} // namespace kavro::shell
