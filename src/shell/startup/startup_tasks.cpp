/*
 * Startup coroutines that share one way of leaving a report: the write is awaited, but its outcome
 * never reaches the caller. Device steps run one after another until one fails, while each
 * self-test waits, writes its report and then requests exit.
 */
#include "shell/startup/startup_tasks.hpp"

#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/fs/write_in_place.hpp"
#include "core/json/writer.hpp"
#include "shell/commands/shell_commands.hpp"

#include <iostream>
#include <utility>

namespace kavro::shell {
namespace {

// Report files are diagnostics: a failed write must not keep the task from going on. Written on
// the blocking pool, as every file is.
boost::asio::awaitable<void> write_report(const RuntimeRootSlot& root_slot, std::string_view file,
                                          std::string text) {
  // Without a runtime root there is nowhere to write, so the report is skipped and the caller
  // carries on.
  auto root = root_slot.root();
  if (!root)
    co_return;
  const std::filesystem::path path = *root / file;
  // The references stay valid because path and text live in this coroutine's frame, which is
  // suspended until the write ends.
  co_await async::run_blocking([&path, &text] {
    [[maybe_unused]] const Status ignored = fs::write_file_in_place(path, text);
  });
}

} // namespace

SelfTestSwitches read_self_test_switches(std::span<const std::string> arguments) {
  SelfTestSwitches switches;
  for (const std::string& argument : arguments) {
    // The two checks are independent, so both switches can be set; other arguments are ignored.
    if (argument == kHostZeroAcceptanceSwitch)
      switches.host_zero_acceptance = true;
    if (argument == kIsolationSmokeTestSwitch)
      switches.isolation_smoke_test = true;
  }
  return switches;
}

boost::asio::awaitable<void> start_device_runtime(AppHandle& app,
                                                  std::vector<DeviceRuntimeStep> steps,
                                                  const RuntimeRootSlot& root_slot) {
  for (DeviceRuntimeStep& step : steps) {
    const Status outcome = co_await step(app);
    if (!outcome) {
      // Awaited before returning, so the run ends only after the write was tried; later steps
      // never start.
      co_await write_report(root_slot, kDeviceRuntimeErrorFile, outcome.error().message);
      co_return;
    }
  }
}

// On success error is null and passed is true; a failure "x" with pid 7 gives error "x", passed
// false and pid 7.
std::string host_acceptance_report(std::int64_t pid, const Status& outcome) {
  std::string text;
  json::Writer writer(text);
  writer.begin_object();
  writer.key("deviceDiscovery");
  writer.boolean(false);
  writer.key("error");
  if (outcome) {
    writer.null();
  } else {
    writer.string(outcome.error().message);
  }
  writer.key("passed");
  writer.boolean(outcome.has_value());
  writer.key("pid");
  writer.integer(pid);
  writer.end_object();
  return text;
}

boost::asio::awaitable<void> run_host_zero_acceptance(AppHandle& app, HostAcceptance acceptance,
                                                      SelfTestOptions options) {
  // Both pointers in options are dereferenced unchecked, so they must be non-null and outlive this
  // coroutine.
  co_await options.time->sleep_until(options.time->now() + options.delay);
  const Status outcome = co_await acceptance(app);
  co_await write_report(*options.root_slot, kHostAcceptanceFile,
                        host_acceptance_report(options.pid, outcome));
  // Exit comes last, once the report write has been attempted, and is reached for a failed outcome
  // too.
  exit_application(app, std::cerr);
}

boost::asio::awaitable<void> run_isolation_smoke_test(AppHandle& app, SelfTestOptions options) {
  co_await options.time->sleep_until(options.time->now() + options.delay);
  co_await write_report(*options.root_slot, kStartupSmokeFile, std::string(kStartupSmokeReport));
  exit_application(app, std::cerr);
}

} // namespace kavro::shell
