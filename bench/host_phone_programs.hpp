#pragma once

// What the benchmarks of the host's streaming against the phone program set up alike: the
// packaged adb folder with its endpoint, the private server and a stand-in server file, host
// events left out of what is measured, and the phones' captures and program ended at the end.

#include "adb/supervision.hpp"
#include "core/json/value.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/host_runtime.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "shell/host_events.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "tests/support/test_private_adb.hpp"

#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::bench {

// Makes the mirroring endpoint into the three paths and starts the private server; the error
// text, empty on success.
inline std::string start_mirroring_server(std::filesystem::path& folder, std::filesystem::path& adb,
                                          std::filesystem::path& server_file) {
  if (auto error = make_mirroring_endpoint(folder, adb, server_file); !error.empty())
    return error;
  if (auto started = run_to_end(adb::ensure_private_adb_server(kavro::testing::test_private_adb()));
      !started)
    return started.error().message;
  return {};
}

// Host events are not what is measured.
inline const shell::HostEventLog quiet_events = [](std::string_view, const json::Value&) {};

// Ends every phone's capture, then the phone program (by SIGTERM, which has it write its log).
inline void stop_phones(const host::HostRuntime& runtime, host::testing::PhoneProgram& program) {
  for (const auto& serial : program.serials) {
    (void)run_to_end(
        [](host::HostRuntime runtime, std::string serial) -> boost::asio::awaitable<bool> {
          co_await host::stop_device_captures(std::move(runtime), std::move(serial));
          co_return true;
        }(runtime, serial));
  }
  if (program.process.pid() <= 0)
    return;
  ::kill(program.process.pid(), SIGTERM);
  (void)program.process.wait();
}

} // namespace kavro::bench
