#pragma once

// Where the engine's host events go: the host diagnostics log, or whatever a caller (a test)
// puts in its place. Every path that records events is handed its log; none is empty.

#include "core/json/value.hpp"

#include <functional>
#include <string_view>

namespace kavro::shell {

using HostEventLog = std::function<void(std::string_view name, const json::Value& details)>;

// A log that writes into the process's host diagnostics log.
HostEventLog host_diagnostics_log();

} // namespace kavro::shell
