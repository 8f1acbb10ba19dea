// What a viewer's shard session leaves in the host's memory once it has ended.
// BM_ShardSessionMemory/PHONES/SHARD/SESSIONS: the phones live in the simulator program
// (registered with the private adb server on 5038) and stream into their captures here; viewer
// A, a viewer program with a shard of all PHONES, stays connected all along, while viewer B,
// another viewer program, opens a shard of the first SHARD phones, streams for a few seconds
// and leaves, SESSIONS times. Both are served as the program serves a "shard_offer": by
// run_shard_stream, its answer taken from the signaling writer's queue. B leaves in turns as a
// viewer can: by closing its peer connection (the session finds the peer closed and ends itself)
// and by an "end" from the cloud (the session's task is cancelled).
// After each of B's sessions has ended and its peer has been freed, it reads the program's
// resident memory and its live heap (what the allocator has handed out and not been given back,
// in every arena, mapped blocks included), each the least of its readings over two seconds; it
// reports both after the first and the last session, and their slope per session over the last
// half of the sessions, by least squares, in MB (10^6 bytes). Memory of a session that outlives
// it makes both grow; memory the allocator keeps, only the resident one. Goal: at most 0.05 MB
// per session for both.
// A busy machine makes A's units wait in its tracks' queues for a while now and then, which both
// readings see. With PHONES at 16 (A and B stream the same phones) the host's streaming threads
// keep up on a shared machine; with 32, another heavy run beside it has them fall behind, and
// both readings then grow with A's backlog by megabytes per session, whatever B leaves.
// It binds the private server's port 5038, so it runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_host_shard_session_memory
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "host/capture/host_runtime.hpp"
#include "host_phone_programs.hpp"
#include "process_memory.hpp"
#include "run_to_end.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/host/capture/simulator/capture_programs.hpp"
#include "webrtc/connection.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace host = kavro::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long B streams each time, how long the readings after a session's end last and how often
// they are taken.
constexpr auto kStreaming = 4s;
constexpr auto kSettle = 2s;
constexpr auto kSettleReading = 100ms;
constexpr double kMB = 1e6;

// The private server, the stand-in server file and the phones' fixture, made once.
struct Setup {
  stdfs::path folder;
  stdfs::path adb;
  stdfs::path server_file;
  stdfs::path fixture;
  std::string error;

  Setup() {
    error = kavro::bench::start_mirroring_server(folder, adb, server_file);
    if (!error.empty())
      return;
    // An IDR every second, as a phone's encoder sends them.
    fixture = host::testing::make_live_fixture(folder, 100, 20);
    if (fixture.empty())
      error = "FFmpeg made no fixture";
  }
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

struct Memory {
  double rss_mb = 0;
  double live_heap_mb = 0;
};

Memory memory_now() {
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<double>(kavro::bench::status_kib("VmRSS")) * 1024.0 / kMB,
          static_cast<double>(info.uordblks + info.hblkhd) / kMB};
}

// The least of each reading over the settling time: A's units in flight (which wait in its
// tracks' queues while the machine is busy) come and go; what the closed session left stays.
Memory settled_memory() {
  Memory least = memory_now();
  for (const auto end = Clock::now() + kSettle; Clock::now() < end;) {
    std::this_thread::sleep_for(kSettleReading);
    const auto now = memory_now();
    least.rss_mb = std::min(least.rss_mb, now.rss_mb);
    least.live_heap_mb = std::min(least.live_heap_mb, now.live_heap_mb);
  }
  return least;
}

// Least-squares slope of `values` against their index.
double slope(const std::vector<double>& values) {
  if (values.size() < 2)
    return 0;
  const auto n = static_cast<double>(values.size());
  double sum_x = 0, sum_y = 0, sum_xy = 0, sum_xx = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto x = static_cast<double>(i);
    sum_x += x;
    sum_y += values[i];
    sum_xy += x * values[i];
    sum_xx += x * x;
  }
  return (n * sum_xy - sum_x * sum_y) / (n * sum_xx - sum_x * sum_x);
}

// A viewer program with one video section a phone and the shard's two channels, and the host's
// shard stream that serves it.
class ShardViewer {
public:
  ShardViewer() = default;
  ShardViewer(const ShardViewer&) = delete;
  ShardViewer& operator=(const ShardViewer&) = delete;
  ~ShardViewer() {
    stream_.task.abort();
    kavro::bench::end_viewer(viewer_);
  }

  // Starts the viewer and its session, and hands the session's answer to the viewer, which
  // writes what it received after `record`. The error text, empty on success.
  std::string connect(const host::HostRuntime& runtime, const Setup& s,
                      const std::vector<host::ShardDevice>& devices,
                      std::chrono::milliseconds record) {
    std::string offer;
    if (auto failed = kavro::bench::start_viewer_program(
            kavro::bench::shard_viewer_arguments(devices.size(), record), viewer_, offer);
        !failed.empty())
      return failed;
    return kavro::bench::start_shard_stream(runtime, s.adb, s.server_file, std::move(offer),
                                            devices, viewer_, stream_);
  }

  // Waits for the viewer's record; the error text unless every track received packets.
  std::string wait_streaming() { return kavro::bench::wait_record(viewer_, "packets"); }

  // The viewer closes its peer connection; the session ends by itself.
  std::string leave() {
    if (!kavro::testing::write_input_line(viewer_.in, "close"))
      return "the viewer did not take the close";
    return ended_and_gone();
  }

  // The cloud's "end": the session's task is cancelled.
  std::string end_from_cloud() {
    stream_.task.abort();
    return ended_and_gone();
  }

private:
  // Waits for the session's end, then lets the viewer go.
  std::string ended_and_gone() {
    const auto give_up = Clock::now() + kavro::bench::kSetupLimit;
    while (!stream_.task.is_finished() && Clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    kavro::bench::end_viewer(viewer_);
    return stream_.task.is_finished() ? "" : "the session did not end";
  }

  kavro::bench::Viewer viewer_;
  kavro::bench::ShardStream stream_;
};

// Waits until only `peers` peer connections are left: a closed one is freed off the session's
// threads. False after the setup limit.
bool peers_freed(std::size_t peers) {
  const auto give_up = Clock::now() + kavro::bench::kSetupLimit;
  while (kavro::webrtc::live_peer_connections() > peers) {
    if (Clock::now() > give_up)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// B's sessions, each read once it has ended and been freed; the error text, empty on success.
std::string come_and_go(const host::HostRuntime& runtime, const Setup& s,
                        const std::vector<host::ShardDevice>& devices, std::size_t sessions,
                        std::vector<Memory>& after_close) {
  for (std::size_t session = 0; session < sessions; ++session) {
    ShardViewer viewer;
    if (auto error = viewer.connect(runtime, s, devices, kStreaming); !error.empty())
      return error;
    if (auto error = viewer.wait_streaming(); !error.empty())
      return error;
    if (auto error = session % 2 == 0 ? viewer.leave() : viewer.end_from_cloud(); !error.empty())
      return error;
    if (!peers_freed(1))
      return "a closed session's peer was not freed";
    after_close.push_back(settled_memory());
    std::fprintf(stderr, "session %zu closed: rss %.2f MB, live heap %.2f MB\n", session + 1,
                 after_close.back().rss_mb, after_close.back().live_heap_mb);
  }
  return {};
}

void BM_ShardSessionMemory(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto phones = static_cast<std::size_t>(state.range(0));
  const auto shard = static_cast<std::size_t>(state.range(1));
  const auto sessions = static_cast<std::size_t>(state.range(2));
  for (auto _ : state) {
    auto program = host::testing::start_phone_program(phones, s.fixture);
    if (program.serials.size() != phones) {
      state.SkipWithError(("the phones did not come up: " + program.error).c_str());
      return;
    }
    const auto runtime = host::make_host_runtime(
        host::testing::test_host_context({.events = kavro::bench::quiet_events}), s.adb,
        s.server_file);
    const auto devices =
        kavro::bench::shard_devices(kavro::bench::device_ids(phones), program.serials);
    std::string error;
    std::vector<Memory> after_close;
    {
      ShardViewer stays;
      if (error = stays.connect(runtime, s, devices, 2s); error.empty())
        error = stays.wait_streaming();
      if (error.empty()) {
        error = come_and_go(runtime, s,
                            {devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(shard)},
                            sessions, after_close);
      }
    }
    kavro::bench::stop_phones(runtime, program);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<double> rss, heap;
    for (std::size_t i = after_close.size() / 2; i < after_close.size(); ++i) {
      rss.push_back(after_close[i].rss_mb);
      heap.push_back(after_close[i].live_heap_mb);
    }
    state.counters["rss_first_mb"] = after_close.front().rss_mb;
    state.counters["rss_last_mb"] = after_close.back().rss_mb;
    state.counters["heap_first_mb"] = after_close.front().live_heap_mb;
    state.counters["heap_last_mb"] = after_close.back().live_heap_mb;
    state.counters["rss_mb_per_session"] = slope(rss);
    state.counters["heap_mb_per_session"] = slope(heap);
  }
}
BENCHMARK(BM_ShardSessionMemory)->Args({16, 16, 30})->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
