#pragma once

// A host context of a test's own. What the test leaves out is what the program uses: the host
// diagnostics log, standard error for lines, the machine's clocks, the process's runtime root, the
// test program's private adb and its packaged endpoint, the process's control sessions and the
// adaptation on the packaged endpoint's cache file. Tests give their own sinks, manual time,
// folders and adaptations.

#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/capture/host_context.hpp"
#include "host/signaling/relay_config.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "mirror/control_execution.hpp"
#include "shell/host_events.hpp"
#include "shell/runtime_root.hpp"
#include "tests/support/test_private_adb.hpp"

#include <filesystem>
#include <memory>
#include <utility>

namespace kavro::host::testing {

// The control sessions of a test program's contexts, on the interactive runtime as the program's.
// Leaked, as the program's are: detached tasks may still reach them while the process exits.
inline mirror::PersistentControlSessionMap& shared_test_control_sessions() {
  static auto* const sessions =
      new mirror::PersistentControlSessionMap(async::interactive_runtime());
  return *sessions;
}

inline HostContext test_host_context(HostContextParts parts = {}) {
  if (!parts.events)
    parts.events = shell::host_diagnostics_log();
  if (!parts.lines)
    parts.lines = write_stderr_line;
  if (parts.wall_clock == nullptr)
    parts.wall_clock = &system_clock();
  if (parts.time == nullptr)
    parts.time = &async::steady_time();
  if (parts.runtime_root == nullptr)
    parts.runtime_root = &shell::runtime_root_slot();
  if (parts.private_adb == nullptr)
    parts.private_adb = &kavro::testing::test_private_adb();
  if (!parts.endpoint_root)
    parts.endpoint_root = packaged_endpoint_root(*parts.private_adb);
  if (parts.control_sessions == nullptr)
    parts.control_sessions = &shared_test_control_sessions();
  if (parts.capture_threads == nullptr)
    parts.capture_threads = &async::single_thread_runtimes();
  if (!parts.make_adaptation)
    parts.make_adaptation =
        endpoint_encoder_adaptation(system_clock(), shell::host_diagnostics_log(),
                                    async::default_runtime().blocking_executor());
  return HostContext(std::move(parts));
}

// One context for a whole test program, as the program has one: for the cloud's and the local
// side's paths, whose device watcher, captures and sessions the program shares between calls.
// Leaked, as the program's is: detached tasks may still reach it while the process exits.
inline const HostContext& shared_test_host_context() {
  static const HostContext* const context = new HostContext(test_host_context());
  return *context;
}

// An endpoint root of a test's own, set up from the start.
inline EndpointRoot endpoint_at(std::filesystem::path root) {
  return [root = std::move(root)]() -> Result<std::filesystem::path> { return root; };
}

// A runtime root slot of a test's own, set to `root`. The test keeps it alive.
inline std::unique_ptr<shell::RuntimeRootSlot> runtime_root_at(std::filesystem::path root) {
  auto slot = std::make_unique<shell::RuntimeRootSlot>();
  slot->set(std::move(root));
  return slot;
}

// The adaptation a test built and inspects, as the context's; the test keeps it alive.
inline AdaptationMaker borrowed_adaptation(EncoderAdaptationCache& adaptation) {
  return [&adaptation](const ControlActivity&, const Result<std::filesystem::path>&)
             -> Result<std::shared_ptr<EncoderAdaptationCache>> {
    return std::shared_ptr<EncoderAdaptationCache>(std::shared_ptr<void>(), &adaptation);
  };
}

} // namespace kavro::host::testing
