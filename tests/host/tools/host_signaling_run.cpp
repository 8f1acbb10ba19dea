// The host signaling service as a process of its own, for runs against a fake cloud: a runtime
// root in DIR with the packaged adb as its endpoint, the given phones registered with the private
// server, the relays of DIR's relay.ini, and the service with its defaults until SIGTERM or
// SIGINT. Only this tool takes the signaling origin from outside; the program's is built in.
// --scrcpy-server names the server file in place of the packaged one; --experiment-case-ms and
// --experiment-pause-ms shorten each case of an encoder experiment and the pause after it.
//
//   host_signaling_run --root DIR --origin URL --url URL --credential TEXT [--adb PATH]
//                      [--scrcpy-server PATH] [--experiment-case-ms MS]
//                      [--experiment-pause-ms MS] [--device SERIAL]...
#include "adb/packaged_endpoint.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/runtime.hpp"
#include "core/async/runtime_stop.hpp"
#include "core/async/task.hpp"
#include "host/signaling/host_signaling.hpp"
#include "host/signaling/relay_config.hpp"
#include "mirror/server_file.hpp"
#include "shell/runtime_root.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/peers/die_with_parent.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/test_private_adb.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace kavro;

constexpr std::uint16_t kPrivateServerPort = 5038;

int fail_with(std::string_view what) {
  std::cerr << "host_signaling_run: " << what << "\n";
  return 2;
}

struct Arguments {
  std::map<std::string, std::string, std::less<>> single;
  std::vector<std::string> devices;
};

// "--name value" pairs; --device may repeat, every other name stands once.
std::optional<Arguments> read_arguments(int argc, char** argv) {
  static constexpr std::string_view kNames[] = {"--root",
                                                "--origin",
                                                "--url",
                                                "--credential",
                                                "--adb",
                                                "--scrcpy-server",
                                                "--experiment-case-ms",
                                                "--experiment-pause-ms"};
  Arguments read;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--device") {
      read.devices.emplace_back(argv[i + 1]);
      continue;
    }
    if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames) ||
        !read.single.emplace(std::string(name), argv[i + 1]).second)
      return std::nullopt;
  }
  if (argc % 2 != 1)
    return std::nullopt;
  for (std::string_view required : {"--root", "--origin", "--url", "--credential"}) {
    if (!read.single.contains(required))
      return std::nullopt;
  }
  return read;
}

// Puts the --experiment-* options given into `waits`; false when one is no number of
// milliseconds.
bool read_experiment_waits(const Arguments& arguments, host::EncoderExperimentWaits& waits) {
  const std::pair<std::string_view, std::function<void(std::chrono::milliseconds)>> options[] = {
      {"--experiment-case-ms", [&](auto ms) { waits.case_length = ms; }},
      {"--experiment-pause-ms", [&](auto ms) { waits.pause_after_case = ms; }}};
  for (const auto& [name, apply] : options) {
    const auto found = arguments.single.find(name);
    if (found == arguments.single.end())
      continue;
    const std::string& text = found->second;
    std::uint32_t ms = 0;
    const auto* end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, ms).ptr != end)
      return false;
    apply(std::chrono::milliseconds(ms));
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  kavro::peers::die_with_parent();
  const kavro::async::DefaultRuntimeStop stop_runtime;
  const auto arguments = read_arguments(argc, argv);
  host::EncoderExperimentWaits experiment_waits;
  if (!arguments || !read_experiment_waits(*arguments, experiment_waits))
    return fail_with("--root DIR --origin URL --url URL --credential TEXT [--adb PATH] "
                     "[--scrcpy-server PATH] [--experiment-case-ms MS] [--experiment-pause-ms MS] "
                     "[--device SERIAL]...");
  const auto& single = arguments->single;
  const std::filesystem::path root = single.at("--root");
  const std::filesystem::path adb_path = single.contains("--adb")
                                             ? std::filesystem::path(single.at("--adb"))
                                             : kavro::testing::vendor_dir() / "platform-tools/adb";

  if (!shell::runtime_root_slot().set(root))
    return fail_with("the runtime root is already set");
  if (auto endpoint = adb::initialize_packaged_adb_endpoint(root / "adb", adb_path,
                                                            kavro::testing::test_private_adb());
      !endpoint)
    return fail_with(endpoint.error().message);
  for (const auto& serial : arguments->devices) {
    if (auto registered = kavro::testing::test_private_adb().transports().register_device_transport(
            serial, kPrivateServerPort);
        !registered)
      return fail_with(registered.error().message);
  }

  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  host::HostServiceSettings settings;
  settings.signaling_url = single.at("--url");
  settings.host_credential = single.at("--credential");
  settings.adb_path = adb_path;
  settings.scrcpy_server_path = single.contains("--scrcpy-server")
                                    ? std::filesystem::path(single.at("--scrcpy-server"))
                                    : mirror::packaged_scrcpy_server_path().value_or("");
  // The context the program builds: the diagnostics log, standard error, the machine's clocks,
  // the process's runtime root and endpoint, and the adaptation on the endpoint's cache file.
  const host::HostContext context = host::testing::test_host_context();
  settings.relay_servers = host::host_start_relays(context);
  host::HostSignalingOptions options;
  options.connection.origin = single.at("--origin");
  options.experiment.waits = experiment_waits;

  // The process's runtime, which the service shares with what it starts (the device watcher and
  // its captures, an experiment), all stopped before the process ends.
  async::Runtime& runtime = async::default_runtime();
  auto service =
      async::spawn(runtime, host::run_host_signaling(context, std::move(settings), options));
  int received = 0;
  sigwait(&stop, &received);
  service.abort();
  runtime.shutdown();
  return 0;
}
