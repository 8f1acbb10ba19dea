// What a viewer's shard coming and going costs another viewer of the same phones.
// BM_ShardChurn/PHONES: the phones of the simulator program stream into their captures;
// viewer A (a viewer program) gets every phone through a forward_shard_video task on the phone's
// capture thread, as a shard session runs them. Five times over: A alone for a quiet window, then
// viewer B (a second viewer program, with both data channels) offers a shard of the same phones
// to a shard session (run_shard_stream, as the dispatcher starts it), receives all of them for
// 2 s, ends its DTLS session as a browser closing its peer does, and the session ends. B's start
// is watched for 2 s from its offer (answer, connection, every phone's bootstrap) and its end for
// 2 s from its close; the quiet window is as long as both together.
// - gap_ms: over A's phones, the longest wait between two units of one phone (their first RTP
//   packets at the host's ICE sinks) during B's starts and ends; quiet_gap_ms the same in the
//   quiet windows, and gap_ratio the first over the second: both measured in one run, so the
//   machine's other work weighs on both alike. median_gap_ms and quiet_median_gap_ms: the same
//   for the median phone, whose longest gap a single stall of the machine moves less;
// - capture_gap_events: VIDEO_CAPTURE_GAP events of the phones' captures from B's offer to the
//   end of its end's window, quiet_capture_gap_events in the quiet windows.
// Each gap event is printed to standard error with its time after B's offer and after B's
// close, so that a profile (perf record -k CLOCK_MONOTONIC, whose stamps the windows are printed
// with) can be cut at it.
// It binds the private server's port 5038, so it runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_host_shard_churn
#include "bench_main.hpp"
#include "core/async/task.hpp"
#include "core/clock.hpp"
#include "core/json/reader.hpp"
#include "fan_out_viewers.hpp"
#include "host/capture/capture_registry.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/capture/shard_fan_out.hpp"
#include "run_to_end.hpp"
#include "webrtc_departures.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace host = kavro::host;
namespace bench = kavro::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::run_to_end;

constexpr int kCycles = 5;
constexpr auto kViewerBStreams = 2s;
constexpr auto kStartWindow = 2s;
constexpr auto kEndWindow = 2s;
constexpr auto kQuietWindow = kStartWindow + kEndWindow;
constexpr auto kWarmUp = 2s;
// Between B's end's window and the next quiet one: the viewer program that was B exits meanwhile,
// and a quiet window that watched it would take the test peer's cost for A's own.
constexpr auto kSettle = 2s;

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The captures' gap events, counted in the window they came in, with when each came.
class GapEvents {
public:
  enum class Window { none, quiet, viewer_b };

  void log(std::string_view name, const kavro::json::Value& details) {
    if (name != "VIDEO_CAPTURE_GAP")
      return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (window_ == Window::quiet)
      ++quiet_;
    if (window_ != Window::viewer_b)
      return;
    ++viewer_b_;
    const auto gap = details["gapMs"].get<std::uint64_t>();
    std::fprintf(stderr, "VIDEO_CAPTURE_GAP %s %llu ms: %.0f ms after B's offer, %s\n",
                 details["deviceId"].get<std::string>().c_str(),
                 static_cast<unsigned long long>(gap), ms_between(offered_, now),
                 closed_ ? (std::to_string(static_cast<long>(ms_between(*closed_, now))) +
                            " ms after B's close")
                               .c_str()
                         : "before B's close");
  }
  void enter(Window window) {
    std::lock_guard lock(mutex_);
    window_ = window;
    if (window == Window::viewer_b) {
      offered_ = Clock::now();
      closed_.reset();
    }
  }
  void viewer_b_closed() {
    std::lock_guard lock(mutex_);
    closed_ = Clock::now();
  }
  std::size_t quiet() const {
    std::lock_guard lock(mutex_);
    return quiet_;
  }
  std::size_t viewer_b() const {
    std::lock_guard lock(mutex_);
    return viewer_b_;
  }

private:
  mutable std::mutex mutex_;
  Window window_ = Window::none;
  Clock::time_point offered_;
  std::optional<Clock::time_point> closed_;
  std::size_t quiet_ = 0;
  std::size_t viewer_b_ = 0;
};

// A's longest gap between two units per phone, over the windows recorded into it.
class LongestGaps {
public:
  // Ends the window that `departures` is recording and takes in its gaps.
  void end_window(bench::Departures& departures) {
    departures.stop_recording();
    std::lock_guard lock(departures.mutex);
    take(departures.longest_unit_gap);
  }
  void take(const LongestGaps& other) { take(other.by_phone_); }
  double worst_ms() const {
    Clock::duration worst{};
    for (const auto& [ssrc, gap] : by_phone_)
      worst = std::max(worst, gap);
    return std::chrono::duration<double, std::milli>(worst).count();
  }
  double median_ms() const {
    std::vector<Clock::duration> gaps;
    for (const auto& [ssrc, gap] : by_phone_)
      gaps.push_back(gap);
    if (gaps.empty())
      return 0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return std::chrono::duration<double, std::milli>(gaps[gaps.size() / 2]).count();
  }

private:
  void take(const std::map<std::uint32_t, Clock::duration>& gaps) {
    for (const auto& [ssrc, gap] : gaps)
      by_phone_[ssrc] = std::max(by_phone_[ssrc], gap);
  }

  std::map<std::uint32_t, Clock::duration> by_phone_;
};

// Until every one of `ssrcs` sent a unit; false after the setup limit.
bool every_track_sends(bench::Departures& departures, std::size_t ssrcs) {
  for (const auto give_up = Clock::now() + bench::kSetupLimit; Clock::now() < give_up;
       std::this_thread::sleep_for(20ms)) {
    std::lock_guard lock(departures.mutex);
    if (departures.last_unit_left.size() >= ssrcs)
      return true;
  }
  return false;
}

// Viewer B's shard of every phone, from its offer to the session's end after B closed, with A's
// departures recorded into `longest` over B's start and end: the error text, empty when B
// received every phone and the session ended.
std::string churn_viewer_b(const host::HostRuntime& runtime, const bench::FanOutSetup& s,
                           const std::vector<std::string>& devices,
                           const std::vector<std::string>& serials, bench::Departures& departures,
                           LongestGaps& longest, GapEvents& gaps) {
  bench::Viewer viewer;
  std::string offer;
  auto failed = bench::start_viewer_program(
      bench::shard_viewer_arguments(devices.size(), kViewerBStreams), viewer, offer);
  if (!failed.empty())
    return failed;
  auto shard = bench::shard_devices(devices, serials);
  gaps.enter(GapEvents::Window::viewer_b);
  departures.start_recording();
  // B's close comes after it streamed for longer than the start's window.
  std::thread start_window([&departures, &longest, until = Clock::now() + kStartWindow] {
    std::this_thread::sleep_until(until);
    longest.end_window(departures);
  });
  bench::ShardStream stream;
  failed = bench::start_shard_stream(runtime, s.adb, s.server_file, std::move(offer),
                                     std::move(shard), viewer, stream);
  if (failed.empty())
    failed = bench::wait_record(viewer, "packets");
  start_window.join();
  const auto closed = Clock::now();
  departures.start_recording();
  if (failed.empty()) {
    gaps.viewer_b_closed();
    if (!kavro::testing::write_input_line(viewer.in, "close"))
      failed = "viewer B could not close";
  }
  if (failed.empty()) {
    const auto end = bench::next_signal(stream);
    if (!end.is_object() || end["type"] != "end")
      failed = "the session did not end: " + end.dump();
  }
  std::this_thread::sleep_until(closed + kEndWindow);
  longest.end_window(departures);
  gaps.enter(GapEvents::Window::none);
  stream.task.abort();
  (void)run_to_end(stream.task.join());
  bench::end_viewer(viewer);
  return failed;
}

struct ChurnRun {
  LongestGaps viewer_b;
  LongestGaps quiet;
  std::string error;
};

ChurnRun run_churn(const bench::FanOutSetup& s, std::size_t phones,
                   host::EncoderAdaptationCache& adaptation, GapEvents& gaps) {
  ChurnRun result;
  auto program = host::testing::start_phone_program(phones, s.fixture);
  if (program.serials.size() != phones) {
    result.error = "the phones did not come up: " + program.error;
    return result;
  }
  const auto runtime = bench::fan_out_runtime(
      s, adaptation, {}, [&gaps](std::string_view name, const kavro::json::Value& details) {
        gaps.log(name, details);
      });
  const auto devices = bench::device_ids(phones);
  auto& departures = bench::new_departures();
  std::vector<bench::Viewer> viewer_a(1);
  result.error = bench::connect_viewer(
      devices, departures, viewer_a.front(),
      {"--video-sections", std::to_string(phones), "--no-decode", "--record-ms",
       std::to_string(std::chrono::milliseconds(std::chrono::hours(1)).count()), "--connect-ms",
       std::to_string(bench::kSetupLimit.count()), "--hold"});
  std::vector<host::RefreshSender> refreshes;
  std::vector<kavro::async::AbortOnDrop<kavro::Status>> forwarders;
  if (result.error.empty()) {
    for (std::size_t i = 0; i < phones; ++i) {
      auto [refresh, receiver] = host::refresh_channel();
      refreshes.push_back(std::move(refresh));
      forwarders.push_back(host::spawn_at_capture_home(
          runtime, program.serials[i],
          host::forward_shard_video(runtime, devices[i], program.serials[i], viewer_a.front().shard,
                                    std::move(receiver))));
    }
    if (!every_track_sends(departures, phones))
      result.error = "viewer A did not get every phone";
  }
  if (result.error.empty()) {
    std::this_thread::sleep_for(kWarmUp);
    std::fprintf(stderr, "measuring %zu phones from monotonic %.3f\n", phones, monotonic_seconds());
  }
  for (int cycle = 0; result.error.empty() && cycle < kCycles; ++cycle) {
    if (cycle > 0)
      std::this_thread::sleep_for(kSettle);
    gaps.enter(GapEvents::Window::quiet);
    departures.start_recording();
    std::this_thread::sleep_for(kQuietWindow);
    result.quiet.end_window(departures);

    const double began = monotonic_seconds();
    LongestGaps cycle_gaps;
    result.error =
        churn_viewer_b(runtime, s, devices, program.serials, departures, cycle_gaps, gaps);
    result.viewer_b.take(cycle_gaps);
    std::fprintf(stderr, "viewer B %d: monotonic %.3f to %.3f, A's longest gap %.0f ms\n", cycle,
                 began, monotonic_seconds(), cycle_gaps.worst_ms());
  }
  bench::end_tasks(forwarders);
  // A's record comes only after an hour, and until then the end of its input does not end it:
  // it is killed, not waited for.
  for (auto& viewer : viewer_a) {
    (void)run_to_end(kavro::webrtc::close_shard_peer(*viewer.shard));
    (void)viewer.process.kill();
  }
  bench::stop_phones(runtime, program);
  return result;
}

void BM_ShardChurn(benchmark::State& state) {
  auto& s = bench::fan_out_setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto phones = static_cast<std::size_t>(state.range(0));
  // Kept, like the departures, for captures that end after the run.
  auto* clock = new kavro::ManualClock();
  auto* adaptation = new host::EncoderAdaptationCache(
      *clock, bench::quiet_events,
      s.folder / ("churn-adaptation-" + std::to_string(phones) + ".json"),
      kavro::async::default_runtime().blocking_executor());
  for (auto _ : state) {
    auto* gaps = new GapEvents();
    const auto run = run_churn(s, phones, *adaptation, *gaps);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const double gap = run.viewer_b.worst_ms();
    const double quiet_gap = run.quiet.worst_ms();
    state.counters["gap_ms"] = gap;
    state.counters["quiet_gap_ms"] = quiet_gap;
    state.counters["gap_ratio"] = quiet_gap > 0 ? gap / quiet_gap : 0;
    state.counters["median_gap_ms"] = run.viewer_b.median_ms();
    state.counters["quiet_median_gap_ms"] = run.quiet.median_ms();
    state.counters["capture_gap_events"] = static_cast<double>(gaps->viewer_b());
    state.counters["quiet_capture_gap_events"] = static_cast<double>(gaps->quiet());
  }
}
BENCHMARK(BM_ShardChurn)->Arg(32)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
