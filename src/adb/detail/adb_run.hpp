#pragma once

// Inside the device bridge: running one built adb command to its end and turning the outcome into
// the command's standard output or an `AdbError`, the same way for every short command.

#include "adb/adb_error.hpp"
#include "core/process/command.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace kavro::adb::detail {

// Runs `command` with stdin on the null device and both output streams captured; at `timeout`
// (counted from now; one too large to add to the clock means none) the process is killed. The
// child is killed and reaped whenever the run ends, also when the awaiting task is abandoned.
// Exit code 0 gives standard output decoded as UTF-8 with U+FFFD for invalid sequences, as it
// is; any other end gives `Failed` with standard error decoded the same way and trimmed.
boost::asio::awaitable<AdbResult<std::string>> run_adb_command(process::Command command,
                                                               std::chrono::nanoseconds timeout);

} // namespace kavro::adb::detail
