// A viewer's flood of control envelopes through the host: 100,000 taps from the viewer program
// over a real shard peer, as fast as the host reads them, taken by the host's control consumer and
// carried out through the adb fallback on the phone simulator program, which holds each touch for
// 50 ms. What this process holds while the flood passes is the figure: the peak resident memory
// over the flood against what it held before (both viewer and phone are processes of their own),
// with the envelopes taken off the channel, how their events ended, the most events pending at
// once, and that the session's end left nothing to run. It binds the private server's port 5038, so
// it runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_host_control_flood
#include "bench_main.hpp"
#include "core/async/task.hpp"
#include "phone_program_server.hpp"
#include "process_memory.hpp"
#include "run_to_end.hpp"
#include "tests/host/channels/flood/control_flood.hpp"
#include "tests/support/temp_folder.hpp"
#include "webrtc/connection.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kavro::bench::run_to_end;
using kavro::host::testing::ControlFlood;
using kavro::host::testing::FloodRecord;

constexpr std::size_t kEnvelopes = 100'000;

// Until `done` holds, looking every few milliseconds; false after the setup limit.
template <class Done> bool wait_until(Done done) {
  for (const auto give_up = std::chrono::steady_clock::now() + kavro::bench::kSetupLimit; !done();
       std::this_thread::sleep_for(5ms)) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
  }
  return true;
}

void BM_flood_of_100000_envelopes(benchmark::State& state) {
  const kavro::bench::PhoneProgramServer& s =
      kavro::bench::phone_program_server({"--touch-hold-ms", "50"});
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    kavro::testing::TempFolder logs;
    FloodRecord record;
    ControlFlood flood(kEnvelopes, logs.path());
    if (!flood.error.empty()) {
      state.SkipWithError(flood.error.c_str());
      return;
    }
    if (const auto failed = run_to_end(flood.connect()); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    flood.pace_by(record);
    const long before_kib = kavro::bench::reset_peak_kib();
    const auto began = std::chrono::steady_clock::now();
    kavro::async::AbortOnDrop<void> consumer = kavro::async::spawn(
        kavro::host::testing::consume_flood(s.adb, s.serial, flood.peer, record.log()));
    const bool sent = flood.wait_sent();
    const bool ended = wait_until(
        [&] { return record.figures().last_ended == static_cast<std::int64_t>(kEnvelopes); });
    const auto took = std::chrono::steady_clock::now() - began;
    const long peak_kib = kavro::bench::status_kib("VmHWM");

    consumer.abort();
    (void)run_to_end(consumer.join());
    record.mark_session_end();
    (void)wait_until([&] { return record.figures().running() == 0; });
    (void)run_to_end(kavro::webrtc::close_shard_peer(*flood.peer));
    if (!sent || !ended) {
      state.SkipWithError(sent ? "the last event never ended" : "the viewer did not send all");
      return;
    }
    const auto figures = record.figures();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["envelopes_received"] = static_cast<double>(figures.received);
    state.counters["executed"] = static_cast<double>(figures.executed);
    state.counters["stale"] = static_cast<double>(figures.stale);
    state.counters["superseded"] = static_cast<double>(figures.superseded);
    state.counters["most_pending"] = static_cast<double>(figures.most_pending);
    state.counters["rss_before_kib"] = static_cast<double>(before_kib);
    state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
    state.counters["peak_growth_kib"] = static_cast<double>(peak_kib - before_kib);
    state.counters["turns_after_end"] = static_cast<double>(figures.turns_after_end);
  }
}

BENCHMARK(BM_flood_of_100000_envelopes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
