// Tap latency on a reused persistent control session: from the call of the execution to the
// moment the phone simulator's scrcpy server has decoded the tap's touch up, through the real
// adb server's forward. Reports the median and the 99th percentile. It binds the private
// server's port 5038, so it runs only in a network namespace of its own:
// scripts/netns-run build/<preset>/bench/bench_mirror_tap_latency
#include "adb/packaged_endpoint.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/runtime.hpp"
#include "mirror/control_execution.hpp"
#include "peers/phonesim/adb_host.hpp"
#include "peers/phonesim/phonesim.hpp"
#include "peers/phonesim/scrcpy_server.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kavro::bench::run_to_end;

// The private server, one phone with its emulated server, and the session started once.
struct Setup {
  stdfs::path folder;
  stdfs::path adb;
  stdfs::path server_file;
  std::unique_ptr<kavro::phonesim::Device> phone;
  std::shared_ptr<kavro::phonesim::scrcpy::ScrcpyServer> server;
  std::string serial;
  kavro::mirror::PersistentControlSessionMap sessions;
  kavro::mirror::ControlExecutionOptions options;
  std::string error;

  Setup() {
    error = kavro::bench::make_mirroring_endpoint(folder, adb, server_file);
    if (!error.empty())
      return;
    auto registered =
        kavro::bench::start_private_server_and_phone([&](kavro::phonesim::Device& device) {
          server = kavro::phonesim::scrcpy::ScrcpyServer::install(device);
        });
    phone = std::move(registered.phone);
    serial = registered.serial;
    if (!registered.error.empty()) {
      error = registered.error;
      return;
    }
    // Host events are not what is measured.
    options.sessions = &sessions;
    options.log = [](std::string_view, const kavro::json::Value&) {};
    if (auto first = tap(); !first)
      error = first.error().message;
  }

  ~Setup() {
    server.reset();
    phone.reset();
    std::error_code ignored;
    if (!folder.empty())
      stdfs::remove_all(folder, ignored);
  }

  kavro::Status tap() {
    return run_to_end(kavro::mirror::execute_control_via_persistent_session(
        adb, server_file, serial, kavro::adb::InputEvent{kavro::adb::InputEvent::Tap{540, 1200}},
        "bench", 1, options));
  }
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_tap_latency_on_reused_session(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const std::size_t before = s.server->record().controls.size();
    const auto began = Clock::now();
    if (auto tapped = s.tap(); !tapped) {
      state.SkipWithError(tapped.error().message.c_str());
      return;
    }
    if (!s.server->wait_for(
            [&](const auto& record) { return record.controls.size() >= before + 2; }, 5s)) {
      state.SkipWithError("the touch up never reached the phone");
      return;
    }
    const auto up = s.server->record().controls[before + 1].at;
    const double seconds = std::chrono::duration<double>(up - began).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
    // Keeps the record small.
    s.server->clear_record();
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}

BENCHMARK(BM_tap_latency_on_reused_session)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
