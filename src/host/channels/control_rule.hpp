#pragma once

// How a viewer's or the cloud's control event is carried out on a phone: the persistent scrcpy
// control session first and, when that fails, the adb fallback told why.

#include "adb/input_event.hpp"
#include "core/result.hpp"
#include "host/capture/host_context.hpp"
#include "mirror/control_execution.hpp"
#include "mirror/control_fallback.hpp"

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

// The two paths' own options. Their event logs are the context's unless a test gives its own; the
// persistent path's session registry and both paths' push locks are always the context's.
struct ControlRuleOptions {
  mirror::ControlExecutionOptions persistent;
  mirror::ControlFallbackOptions fallback;
};

// Success when either path carried the event out; otherwise the fallback's failure text.
boost::asio::awaitable<Status>
execute_control_event(HostContext context, std::filesystem::path adb_path,
                      std::filesystem::path server_path, std::string serial, adb::InputEvent event,
                      std::string device_label, std::int64_t sequence, ControlRuleOptions options);

} // namespace kavro::host
