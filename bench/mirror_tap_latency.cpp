// Tap latency on a reused persistent control session: from the call of the execution to the
// moment the phone simulator's scrcpy server has decoded the tap's touch up, through the real
// adb server's forward. Reports the median and the 99th percentile. It binds the private
// server's port 5038, so it runs only in a network namespace of its own:
// scripts/netns-run build/<preset>/bench/bench_mirror_tap_latency
#include "adb/packaged_endpoint.hpp"
#include "adb/supervision.hpp"
#include "adb/transport_registry.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "mirror/control_execution.hpp"
#include "percentile.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "tests/peers/phonesim/adb_host.hpp"
#include "tests/peers/phonesim/phonesim.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"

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
struct Setup : kavro::bench::ScrcpyPhone {
  kavro::mirror::PersistentControlSessionMap sessions{kavro::async::default_runtime()};
  kavro::mirror::ScrcpyServerPushLocks push_locks;
  kavro::mirror::ControlExecutionOptions options;

  Setup() {
    if (!error.empty())
      return;
    if (auto first = tap(); !first)
      error = first.error().message;
  }

  kavro::Status tap() {
    return run_to_end(kavro::mirror::execute_control_via_persistent_session(
        {.sessions = sessions,
         .push_locks = push_locks,
         // Host events are not what is measured.
         .log = [](std::string_view, const kavro::json::Value&) {},
         .wall_clock = kavro::system_clock(),
         .gesture_time = kavro::async::steady_time()},
        adb_tool(), server_file, serial,
        kavro::adb::InputEvent{kavro::adb::InputEvent::Tap{540, 1200}}, "bench", 1, options));
  }
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

void BM_tap_latency_on_reused_session(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  kavro::bench::LatencyRecord latencies(state);
  for (auto _ : state) {
    const std::size_t before = s.server->record().controls.size();
    const auto began = Clock::now();
    if (auto tapped = s.tap(); !tapped) {
      state.SkipWithError(tapped.error().message.c_str());
      return;
    }
    if (!s.wait_controls(before + 2, kavro::bench::kSetupLimit)) {
      state.SkipWithError("the touch up never reached the phone");
      return;
    }
    const auto up = s.server->record().controls[before + 1].at;
    latencies.add(std::chrono::duration<double>(up - began).count());
    // Keeps the record small.
    s.server->clear_record();
  }
}

BENCHMARK(BM_tap_latency_on_reused_session)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

} // namespace

KAVRO_BENCHMARK_MAIN()
