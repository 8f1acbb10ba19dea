// Shard video fan-out from phones' captures to viewers, against the same shards fed from memory.
// BM_CaptureFanOut/PHONES/VIEWERS runs once, with the host side alone in this process: the
// phones live in the simulator program (registered with the private adb server on 5038), each
// viewer is a viewer program with one shard peer of every phone.
// - bare: each viewer's shard gets the fixture's units from memory at 20 fps, one task per track,
//   each phone's tracks at a phase of their own as unsynchronised phones send; latency from the
//   write_shard_video_sample call;
// - capture: every phone's shared capture through adb into the shards, one forward_shard_video
//   task per phone and viewer; latency from the return of the socket read that completed the
//   unit (the capture's published-unit observer);
// both to the unit's first RTP packet at the host's ICE sinks, over 20 s of live units once
// every track of every viewer decodes. CPU of this process per phone and viewer (the adb
// server's apart), the RTP packets (and the other packets) that left, and the hold of a unit on
// the way in: from the phone's write to the read that completed it (one frame interval, since a
// unit completes when the next one begins).
// BM_CaptureFanOut/1/1/1 runs the same with the background load beside it (four downloads of the
// media origin, the captures' adaptation rewriting its cache file all along) and gives its
// hold_p50 beside the quiet 1/1 run's.
// BM_CaptureFanOut/32/2/2 feeds the bare side while the phones stream into captures that nobody
// forwards: its cpu_ratio sets the forwarding from the captures beside the feed from memory, each
// with the phones' reads, the adb server and the phone program on the same cores.
// It binds the private server's port 5038, so it runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_capture_fanout_latency
#include "background_load.hpp"
#include "bench_main.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "fan_out_viewers.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "run_to_end.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/sample_writing.hpp"
#include "webrtc/shard_peer.hpp"
#include "webrtc_departures.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
namespace host = kavro::host;
namespace webrtc = kavro::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavro::bench::Departures;
using kavro::bench::device_ids;
using kavro::bench::end_tasks;
using kavro::bench::end_viewers;
using kavro::bench::FanOutSetup;
using kavro::bench::new_departures;
using kavro::bench::percentile;
using kavro::bench::process_cpu_seconds;
using kavro::bench::quiet_events;
using kavro::bench::run_to_end;
using kavro::bench::stop_phones;
using kavro::bench::Viewer;
using kavro::bench::wait_record;

constexpr auto kFrame = 50ms; // the phones' 20 fps
constexpr auto kMeasured = 20s;
constexpr auto kDecodeLimit = 120s;

// A viewer program that decodes every section, answered and connected; its departures watched.
std::string connect_viewer(const std::vector<std::string>& devices, Departures& departures,
                           Viewer& viewer) {
  return kavro::bench::connect_viewer(
      devices, departures, viewer,
      kavro::bench::decoding_viewer_arguments(devices.size(), kDecodeLimit));
}

// CPU seconds of the process that listens on the private server's port (the adb server).
struct AdbServerCpu {
  pid_t pid = -1;

  AdbServerCpu() {
    std::string inode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (inode.empty() && std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        if (state == "0A" && local.ends_with(":13AE"))
          inode = node;
      }
    }
    const std::string socket = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& process : stdfs::directory_iterator("/proc", error)) {
      std::error_code unreadable;
      for (const auto& fd : stdfs::directory_iterator(process.path() / "fd", unreadable)) {
        std::error_code gone;
        if (!inode.empty() && stdfs::read_symlink(fd.path(), gone).string() == socket) {
          pid = static_cast<pid_t>(std::stol(process.path().filename().string()));
          return;
        }
      }
    }
  }

  double seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (pid < 0 || name_end == std::string::npos)
      return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index >= 14)
        ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

// What the measured window used.
struct Window {
  double cpu_pct_per_pair = 0;
  double adb_cpu_pct = 0;
};

// The monotonic clock's reading in seconds, which `perf record -k CLOCK_MONOTONIC` stamps its
// samples with: each window is printed with it, so that a profile can be cut into the two sides.
double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Records departures and CPU for kMeasured.
Window measure(std::string_view side, Departures& departures, std::size_t pairs,
               const AdbServerCpu* adb = nullptr) {
  const double monotonic_start = monotonic_seconds();
  departures.start_recording();
  const double cpu_start = process_cpu_seconds();
  const double adb_start = adb ? adb->seconds() : 0;
  const auto wall_start = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  departures.stop_recording();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  Window window;
  window.cpu_pct_per_pair =
      100.0 * (process_cpu_seconds() - cpu_start) / wall / static_cast<double>(pairs);
  if (adb)
    window.adb_cpu_pct = 100.0 * (adb->seconds() - adb_start) / wall;
  std::fprintf(stderr, "measured %.*s %zu pairs: monotonic %.3f to %.3f\n",
               static_cast<int>(side.size()), side.data(), pairs, monotonic_start,
               monotonic_seconds());
  return window;
}

struct Latencies {
  std::vector<double> us;
  Window window;
  std::string error;
  std::uint64_t rtp_packets = 0;
  std::uint64_t rtp_bytes = 0;
  std::uint64_t rtp_units = 0;
  std::uint64_t other_packets = 0;

  void take_packets(const Departures& departures) {
    rtp_packets = departures.rtp_packets;
    rtp_bytes = departures.rtp_bytes;
    rtp_units = departures.rtp_units;
    other_packets = departures.other_packets;
  }
};

// The shards fed from memory: a task per track writes the next unit every frame interval.
Latencies run_bare(const FanOutSetup& s, std::size_t phones, std::size_t viewer_count) {
  Latencies result;
  auto& departures = new_departures();
  const auto devices = device_ids(phones);
  std::vector<Viewer> viewers(viewer_count);
  for (auto& viewer : viewers) {
    if (result.error = connect_viewer(devices, departures, viewer); !result.error.empty()) {
      end_viewers(viewers);
      return result;
    }
  }
  auto feeding = std::make_shared<std::atomic<bool>>(true);
  std::vector<kavro::async::AbortOnDrop<void>> feeders;
  const auto start = Clock::now();
  for (auto& viewer : viewers) {
    for (std::size_t phone = 0; phone < devices.size(); ++phone) {
      const auto& device = devices[phone];
      // Each phone's units at a phase of its own, shared by every viewer, as phones that were
      // not started together send them: in step, every track's unit would reach webrtcbin's
      // shared threads (a viewer's transport, its sink) in one burst, and they would handle
      // them in one wake-up where the phones' own need one each.
      const auto phase =
          kFrame * static_cast<std::int64_t>(phone) / static_cast<std::int64_t>(devices.size());
      feeders.push_back(
          kavro::async::spawn([](std::shared_ptr<webrtc::ShardPeer> shard, std::string device,
                                 const std::vector<webrtc::SampleBytes>& units,
                                 Departures& departures, std::shared_ptr<std::atomic<bool>> feeding,
                                 Clock::time_point start) -> asio::awaitable<void> {
            const auto ssrc = kavro::bench::video_ssrc(*shard, device);
            for (std::size_t frame = 0; *feeding; ++frame) {
              co_await kavro::async::sleep_until(start + kFrame * static_cast<std::int64_t>(frame));
              departures.written(ssrc, Clock::now());
              (void)co_await webrtc::write_shard_video_sample(*shard, device,
                                                              units[frame % units.size()], kFrame);
            }
          }(viewer.shard, device, s.units, departures, feeding, start + phase)));
    }
  }
  for (auto& viewer : viewers) {
    if (result.error = wait_record(viewer, "framesDecoded"); !result.error.empty())
      break;
  }
  if (result.error.empty())
    result.window = measure("bare", departures, phones * viewer_count);
  *feeding = false;
  end_tasks(feeders);
  end_viewers(viewers);
  std::lock_guard lock(departures.mutex);
  result.us = departures.latencies_us;
  result.take_packets(departures);
  return result;
}

// What the capture's observer saw: which tracks a phone's units go to, and each read.
struct Observed {
  struct Read {
    std::string serial;
    std::uint64_t sequence;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::map<std::string, std::vector<std::uint32_t>> ssrcs_by_serial;
  std::vector<Read> reads;
  bool recording = false;
};

// The phone program's write instants by serial, read from its log once it ended.
std::map<std::string, std::vector<Clock::time_point>> read_write_log(const stdfs::path& path) {
  std::map<std::string, std::vector<Clock::time_point>> writes;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long port = 0;
    fields >> port;
    auto& instants = writes["emulator-" + std::to_string(port - 1)];
    for (long long ns = 0; fields >> ns;)
      instants.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
  }
  return writes;
}

struct CaptureRun {
  Latencies latencies;
  std::vector<double> hold_us;
};

// The phones streaming into their captures, each taken on its capture's thread and dropped,
// for as long as this lives.
class UnforwardedCaptures {
public:
  UnforwardedCaptures(const FanOutSetup& s, std::size_t phones,
                      host::EncoderAdaptationCache& adaptation)
      : program_(host::testing::start_phone_program(phones, s.fixture)),
        runtime_(kavro::bench::fan_out_runtime(s, adaptation)) {
    if (program_.serials.size() != phones) {
      error = "the phones did not come up: " + program_.error;
      return;
    }
    for (const auto& serial : program_.serials) {
      sinks_.push_back(host::spawn_at_capture_home(
          runtime_, serial,
          [](host::HostRuntime runtime, std::string serial) -> asio::awaitable<void> {
            co_await host::keep_capture_warm(
                co_await host::subscribe_video_capture(std::move(runtime), std::move(serial)));
          }(runtime_, serial)));
    }
  }
  ~UnforwardedCaptures() {
    end_tasks(sinks_);
    stop_phones(runtime_, program_);
  }
  UnforwardedCaptures(const UnforwardedCaptures&) = delete;
  UnforwardedCaptures& operator=(const UnforwardedCaptures&) = delete;

  std::string error;

private:
  host::testing::PhoneProgram program_;
  host::HostRuntime runtime_;
  std::vector<kavro::async::AbortOnDrop<void>> sinks_;
};

// `adaptation` is kept, like the departures, for captures that end after the run.
CaptureRun run_capture(const FanOutSetup& s, std::size_t phones, std::size_t viewer_count,
                       host::EncoderAdaptationCache* adaptation) {
  CaptureRun result;
  auto& error = result.latencies.error;
  const stdfs::path write_log = s.folder / "video-writes.txt";
  auto program = host::testing::start_phone_program(phones, s.fixture,
                                                    {"--video-write-log", write_log.string()});
  if (program.serials.size() != phones) {
    error = "the phones did not come up: " + program.error;
    return result;
  }
  auto& departures = new_departures();
  auto observed = std::make_shared<Observed>();
  host::CaptureSettings settings;
  settings.published_unit_observer = [observed, &departures](std::string_view serial,
                                                             const host::EncodedAccessUnit& unit,
                                                             Clock::time_point read) {
    std::lock_guard lock(observed->mutex);
    for (const auto ssrc : observed->ssrcs_by_serial[std::string(serial)])
      departures.written(ssrc, read);
    if (observed->recording)
      observed->reads.push_back({std::string(serial), unit.frame_sequence, read});
  };
  const auto runtime = kavro::bench::fan_out_runtime(s, *adaptation, std::move(settings));

  const auto devices = device_ids(phones);
  std::vector<Viewer> viewers(viewer_count);
  for (auto& viewer : viewers) {
    if (error = connect_viewer(devices, departures, viewer); !error.empty()) {
      end_viewers(viewers);
      return result;
    }
    std::lock_guard lock(observed->mutex);
    for (std::size_t i = 0; i < phones; ++i) {
      observed->ssrcs_by_serial[program.serials[i]].push_back(
          kavro::bench::video_ssrc(*viewer.shard, devices[i]));
    }
  }
  const AdbServerCpu adb_cpu;
  std::vector<host::RefreshSender> refreshes;
  std::vector<kavro::async::AbortOnDrop<kavro::Status>> forwarders;
  for (auto& viewer : viewers) {
    for (std::size_t i = 0; i < phones; ++i) {
      auto [refresh, receiver] = host::refresh_channel();
      refreshes.push_back(std::move(refresh));
      // Where a shard session runs them: on the thread of the phone's capture.
      forwarders.push_back(host::spawn_at_capture_home(
          runtime, program.serials[i],
          host::forward_shard_video(runtime, devices[i], program.serials[i], viewer.shard,
                                    std::move(receiver))));
    }
  }
  for (auto& viewer : viewers) {
    if (error = wait_record(viewer, "framesDecoded"); !error.empty())
      break;
  }
  if (error.empty()) {
    {
      std::lock_guard lock(observed->mutex);
      observed->recording = true;
    }
    result.latencies.window = measure("capture", departures, phones * viewer_count, &adb_cpu);
    std::lock_guard lock(observed->mutex);
    observed->recording = false;
  }
  end_tasks(forwarders);
  end_viewers(viewers);
  stop_phones(runtime, program);
  {
    std::lock_guard lock(departures.mutex);
    result.latencies.us = departures.latencies_us;
    result.latencies.take_packets(departures);
  }
  const auto writes = read_write_log(write_log);
  std::lock_guard lock(observed->mutex);
  for (const auto& read : observed->reads) {
    const auto found = writes.find(read.serial);
    if (found == writes.end() || read.sequence == 0 || read.sequence > found->second.size())
      continue;
    const auto written = found->second[read.sequence - 1];
    if (read.at >= written)
      result.hold_us.push_back(
          std::chrono::duration<double, std::micro>(read.at - written).count());
  }
  return result;
}

// The quiet 1/1 run's hold, which the loaded run is set beside.
double quiet_hold_p50_us = 0;

// The third argument: what runs beside the measured sides.
enum class Beside : std::int64_t {
  nothing = 0,
  background_load = 1,  // beside the capture side
  streaming_phones = 2, // beside the bare side
};

void BM_CaptureFanOut(benchmark::State& state) {
  auto& s = kavro::bench::fan_out_setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto phones = static_cast<std::size_t>(state.range(0));
  const auto viewers = static_cast<std::size_t>(state.range(1));
  const auto beside = static_cast<Beside>(state.range(2));
  const bool loaded = beside == Beside::background_load;
  // The adaptation's clock stands still unless the load moves it for its own phone.
  auto* clock = new kavro::ManualClock();
  auto* adaptation =
      new host::EncoderAdaptationCache(*clock, kavro::bench::quiet_events,
                                       s.folder / ("adaptation-" + std::to_string(state.range(0)) +
                                                   "-" + std::to_string(state.range(2)) + ".json"),
                                       kavro::async::default_runtime().blocking_executor());
  for (auto _ : state) {
    std::optional<UnforwardedCaptures> streaming;
    if (beside == Beside::streaming_phones) {
      streaming.emplace(s, phones, *adaptation);
      if (!streaming->error.empty()) {
        state.SkipWithError(("streaming phones: " + streaming->error).c_str());
        return;
      }
    }
    const auto bare = run_bare(s, phones, viewers);
    streaming.reset();
    if (!bare.error.empty()) {
      state.SkipWithError(("bare: " + bare.error).c_str());
      return;
    }
    std::optional<kavro::bench::BackgroundLoad> load;
    if (loaded) {
      load.emplace(*adaptation, *clock);
      if (const auto error = load->start(); !error.empty()) {
        state.SkipWithError(("load: " + error).c_str());
        return;
      }
    }
    const auto capture = run_capture(s, phones, viewers, adaptation);
    if (load) {
      load->stop();
      state.counters["downloads_done"] = static_cast<double>(load->downloads_done());
      state.counters["cache_rounds"] = static_cast<double>(load->cache_rounds());
      state.counters["quiet_hold_p50_us"] = quiet_hold_p50_us;
    }
    if (!capture.latencies.error.empty()) {
      state.SkipWithError(("capture: " + capture.latencies.error).c_str());
      return;
    }
    const auto& ours = capture.latencies;
    state.counters["p50_us"] = percentile(ours.us, 0.50);
    state.counters["p99_us"] = percentile(ours.us, 0.99);
    state.counters["bare_p50_us"] = percentile(bare.us, 0.50);
    state.counters["bare_p99_us"] = percentile(bare.us, 0.99);
    state.counters["cpu_pct_per_phone_viewer"] = ours.window.cpu_pct_per_pair;
    state.counters["bare_cpu_pct_per_phone_viewer"] = bare.window.cpu_pct_per_pair;
    state.counters["cpu_ratio"] = bare.window.cpu_pct_per_pair > 0
                                      ? ours.window.cpu_pct_per_pair / bare.window.cpu_pct_per_pair
                                      : 0;
    state.counters["adb_cpu_pct"] = ours.window.adb_cpu_pct;
    state.counters["samples"] = static_cast<double>(ours.us.size());
    state.counters["rtp_packets"] = static_cast<double>(ours.rtp_packets);
    state.counters["bare_rtp_packets"] = static_cast<double>(bare.rtp_packets);
    state.counters["rtp_bytes"] = static_cast<double>(ours.rtp_bytes);
    state.counters["bare_rtp_bytes"] = static_cast<double>(bare.rtp_bytes);
    state.counters["rtp_units"] = static_cast<double>(ours.rtp_units);
    state.counters["bare_rtp_units"] = static_cast<double>(bare.rtp_units);
    state.counters["other_packets"] = static_cast<double>(ours.other_packets);
    state.counters["bare_other_packets"] = static_cast<double>(bare.other_packets);
    state.counters["hold_p50_us"] = percentile(capture.hold_us, 0.50);
    if (beside == Beside::nothing && phones == 1 && viewers == 1)
      quiet_hold_p50_us = percentile(capture.hold_us, 0.50);
  }
}
BENCHMARK(BM_CaptureFanOut)
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({32, 2, 0})
    ->Args({32, 2, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
