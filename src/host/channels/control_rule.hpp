#pragma once

// How a viewer's or the cloud's control event is carried out on a phone: the persistent scrcpy
// control session first and, when that fails, the adb fallback told why.

#include "adb/input_event.hpp"
#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/control_fallback.hpp"
#include "shell/host_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kavro::host {

// Control events of one phone that wait for it at once, per session; a later event pushes the
// oldest out. A viewer or the cloud may send far faster than a phone takes events, and an event
// that waited this long behind 64 others would mostly be stale anyway.
inline constexpr std::size_t kControlLaneBound = 64;

// The two paths' limits, and test knobs. The session registry, the push locks, the wall clock
// of the records are always the context's.
struct ControlRuleOptions {
  mirror::ControlExecutionOptions persistent;
  mirror::ControlFallbackOptions fallback;
  // Where each path's records go: the context's events when empty. A test keeps them apart from
  // the channel's own records beside them.
  shell::HostEventLog persistent_log;
  shell::HostEventLog fallback_log;
};

// Success when either path carried the event out; otherwise the fallback's failure text.
boost::asio::awaitable<Status>
execute_control_event(HostContext context, std::filesystem::path adb_path,
                      std::filesystem::path server_path, std::string serial, adb::InputEvent event,
                      std::string device_label, std::int64_t sequence, ControlRuleOptions options);

} // namespace kavro::host
