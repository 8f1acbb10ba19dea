#pragma once

// The start of the program's private ADB server and the two helpers that watch and stop the
// processes the device bridge starts directly (the server, scrcpy launches, trackers).

#include "adb/packaged_endpoint.hpp"
#include "core/process/child.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>

namespace kavro::adb {

// Starts `adb -L tcp:5038 server nodaemon` with the adb child environment, its standard streams
// on the null device; the handle kills the server when dropped. A listener already on
// 127.0.0.1:5038 makes it fail with the bind error, and nothing is started then.
Result<process::Child> spawn_private_adb_server(const PackagedAdbEndpoint& endpoint);
// The same on the private adb's endpoint, or "Kavro ADB endpoint is uninitialized".
Result<process::Child> spawn_private_adb_server(PrivateAdb& adb);
// The same for a coroutine: the bind test and the wait for the spawner block their thread, so
// they run on the blocking pool of the runtime that runs the caller. `endpoint` outlives the
// await.
boost::asio::awaitable<Result<process::Child>>
async_spawn_private_adb_server(const PackagedAdbEndpoint& endpoint);

// True while the child runs, false once it has ended.
Result<bool> child_still_running(const process::Child& child);

// Kills the child unless it has ended already, then waits for its end.
boost::asio::awaitable<Result<process::ExitStatus>>
terminate_child_and_wait(const process::Child& child);

} // namespace kavro::adb
