// How long an access unit handed to write_shard_video_sample takes to leave the host's pipeline
// as its first RTP packet (at the ICE sink, after SRTP), for shards of 1, 16 and 64 phones
// streaming 30 frames per second to a viewer peer in the same process; and the process CPU
// per phone track (the viewer's receiving side included).

#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "run_to_end.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/detail/peer_connection.hpp"
#include "webrtc/detail/sample_track.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc_departures.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace webrtc = kavro::webrtc;
using kavro::bench::Departures;
using kavro::bench::percentile;
using kavro::bench::process_cpu_seconds;
using kavro::bench::watch_departures;

// Blocks the calling thread until the coroutine has finished on the runtime's threads; `get()`
// rethrows whatever the coroutine threw.
template <class T> T block_on(kavro::async::Runtime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

void BM_ShardSampleToRtp(benchmark::State& state) {
  const auto tracks = static_cast<std::size_t>(state.range(0));
  kavro::async::Runtime runtime(kavro::async::RuntimeOptions{4, 4});
  kavro::peers::ViewerPeer viewer(
      kavro::peers::ViewerOptions{.video_sections = tracks, .channels = {}, .decode = false});
  std::vector<std::string> phones;
  for (std::size_t i = 0; i < tracks; ++i)
    phones.push_back("phone-" + std::to_string(i));
  // The order is offer, answer, then the wait for the connection. The `||` chain stops at the
  // first failure, so `accepted` is dereferenced only once it holds a peer.
  auto accepted = block_on(runtime, webrtc::accept_shard_offer(viewer.make_offer(10s), phones, {}));
  if (!accepted || !viewer.apply_answer(accepted->answer_sdp) ||
      !block_on(runtime,
                webrtc::wait_for_shard_connected(*accepted->peer, kavro::bench::kSetupLimit))) {
    state.SkipWithError("the shard did not connect");
    return;
  }
  auto& shard = *accepted->peer;
  Departures departures;
  // Attached after the connection is up, so the packets that set it up are not counted. The probes
  // keep a plain pointer to `departures`.
  watch_departures(shard.peer->webrtcbin(), departures);

  std::vector<webrtc::SampleBytes> units;
  // Each unit is built once as a shared immutable buffer, and every phone's write is given that
  // same buffer.
  for (auto& unit : kavro::peers::make_h264_access_units(30)) {
    units.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(unit)));
  }
  const auto frame = std::chrono::nanoseconds(1s) / 30;
  const double cpu_start = process_cpu_seconds();
  const auto wall_start = Clock::now();
  std::size_t index = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto& unit = units[index++ % units.size()];
    for (const auto& phone : phones) {
      // Noted before the write, because the packet may leave before the write returns and would
      // then find no start to match. Each phone gets its own instant, so waiting for the phones
      // before it does not count as its latency.
      departures.written(shard.video_tracks.at(phone)->ssrc(), Clock::now());
      auto written = block_on(runtime, webrtc::write_shard_video_sample(shard, phone, unit, frame));
      if (!written)
        state.SkipWithError(written.error().display().c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    // The deadline counts from the start of the round, so writes taking 5 ms leave about 28.3 ms
    // of the 33.3 ms frame to sleep.
    std::this_thread::sleep_until(started + frame);
  }
  // Gives the last units time to leave before the results are read.
  std::this_thread::sleep_for(200ms);
  const double cpu = process_cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();

  // GStreamer's threads may still be recording departures while the percentiles are read.
  std::lock_guard lock(departures.mutex);
  state.counters["p50_us"] = percentile(departures.latencies_us, 0.50);
  state.counters["p99_us"] = percentile(departures.latencies_us, 0.99);
  state.counters["samples"] = static_cast<double>(departures.latencies_us.size());
  // For example, 2 CPU seconds over 10 s of wall time with 16 tracks give 1.25 percent per track.
  state.counters["cpu_pct_per_track"] = 100.0 * cpu / wall / static_cast<double>(tracks);
  block_on(runtime, webrtc::close_shard_peer(shard));
}

// 300 rounds at 30 per second stream for about 10 s. Manual time leaves the pacing sleep out of
// the reported time.
BENCHMARK(BM_ShardSampleToRtp)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
