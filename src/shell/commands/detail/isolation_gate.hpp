#pragma once

// The command gate in front of the dispatcher. A copy of the program whose packaged ADB endpoint
// is absent must not reach USB phones, the host service, adb, the device file tools or the
// system clipboard, so that it can run beside an installed copy in use: then the gate lets the
// commands through that touch none of them, answers five status commands as a host with no
// configuration and no phones, and refuses every other name, commands or not, with one sentence.
// With the endpoint present (every started process) it lets everything through after one check.
// Which command gets which treatment is the table's `isolated` column.

#include "shell/commands/invocation.hpp"

#include <functional>
#include <string_view>
#include <variant>

namespace kavro::shell {

inline constexpr std::string_view kIsolationRefusal =
    "D盘独立开发模式：本机 USB、Host、ADB、文件工具及系统剪贴板入口已隔离，"
    "避免影响正在运行的旧程序。";

// The fixed answer of the two host status commands while isolated.
inline constexpr std::string_view kIsolatedHostStatus =
    R"({"configured":false,"devices":[],"scan_error":null})";

// Whether the packaged ADB endpoint is initialised. Its state is settled during start-up, before
// the first invocation, and never changes afterwards.
using EndpointCheck = std::function<bool()>;

// The shell's own record of the endpoint: the device bridge notes the endpoint's folder when it
// stores the endpoint (adb_endpoint_root.hpp).
bool adb_endpoint_recorded();

// The invocation was answered by the gate; its reply channel is used up.
struct GateAnswered {};

using GateOutcome = std::variant<Invocation, GateAnswered>;

// The invocation handed back untouched for the dispatcher, or GateAnswered. Runs on the thread
// that delivers the invocation; keeps no state and takes no lock.
GateOutcome isolation_gate(Invocation invocation, const EndpointCheck& endpoint_present);

} // namespace kavro::shell
