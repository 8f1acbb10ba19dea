// A shard viewer's tap through the host: from the envelope's arrival on the control channel (the
// instant the transport stamps on it) to the touch message the phone simulator's scrcpy server
// reads from its control socket, through a warm persistent session and the real adb forward,
// one envelope at a time from the webrtcbin viewer. Beside it: the viewer's send to that arrival,
// the bare execution on the same session, and a burst that must arrive whole and in order.
// Reports the median and the 99th percentile. Every tap counts as control activity for an
// encoder adaptation of the setup's own; the arrival-to-touch run is repeated with the background
// load beside it (four downloads of the media origin, that adaptation's cache file rewritten all
// along), whose p99 is given against the quiet run's. Each tap is also split where the host is
// about to write its touch down into the session (its CONTROL_LATENCY record): "host" is the
// program's own part (the channel's queue, the consumer, the session), "beyond" the kernel's
// loopback, the adb server's relay and the phone's reader. One more run taps beside a file channel
// that is busy as a viewer's may be: an upload the phone takes in at a KiB a second is on its way,
// and before each tap the viewer asks for the channel's capabilities twice (every fourth tap it
// cancels a transfer too), answers that wait behind that push; its p99 is given against the quiet
// run's (goal: within 1.5 times). The last run holds the file side for two minutes with the
// viewer's SCTP timers as a browser's stack has them: the disk stops taking the upload's chunks
// while more than the host may hold of the file channel is on its way and the slowed push goes
// on, and a tap is sent every second; the association must stay up all along, and once the disk
// goes on the upload must be answered and every tap must reach the host, in the order sent (SCTP
// has one receive window per association, so the taps wait behind the file side's bytes there).
// It binds the private server's port 5038
// and puts the media origin on a test address, so it runs only in a network namespace of its own:
//   scripts/netns-run build/<preset>/bench/bench_host_control_latency
#include "adb/input_event.hpp"
#include "background_load.hpp"
#include "bench_main.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "host/channels/control_channel.hpp"
#include "host/channels/detail/file_channel.hpp"
#include "host/channels/file_requests.hpp"
#include "mirror/control_execution.hpp"
#include "percentile.hpp"
#include "private_server_phone.hpp"
#include "run_to_end.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/host/channels/write_gate.hpp"
#include "tests/peers/phonesim/scrcpy_server.hpp"
#include "tests/peers/viewer/viewer_peer.hpp"
#include "webrtc/connection.hpp"
#include "webrtc/shard_channels.hpp"
#include "webrtc/shard_peer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavro::bench::run_to_end;

constexpr const char* kDevice = "device-1";
constexpr const char* kControlLabel = "zelt-shard-control-v1";
constexpr const char* kFileLabel = "zelt-shard-file-v1";
// The upload whose push the phone takes slowly, and the rate it takes it at.
constexpr std::size_t kSlowUpload = 1 << 20;
constexpr std::uint64_t kSlowPushRate = 1024;
constexpr std::size_t kOneAtATime = 2000;
constexpr std::size_t kBurst = 5000;
// The long hold of the file side: how long, the upload it holds (more than the host may hold of
// the file channel) and the taps' pace meanwhile.
constexpr auto kLongHold = 120s;
constexpr std::size_t kHeldUpload = 24 << 20;
constexpr auto kTapEveryDuringHold = 1s;

std::vector<std::uint8_t> tap_envelope(std::int64_t sequence) {
  const std::string text = R"({"device_id":"device-1","sequence":)" + std::to_string(sequence) +
                           R"(,"event":{"type":"tap","payload":{"x":540,"y":1200}}})";
  return {text.begin(), text.end()};
}

// What arrived on the shard's control channel, as the transport stamped it. The relay takes each
// message off the shard's queue, notes it and hands it on to the host's control consumer
// unchanged (or keeps it, for the burst).
struct Arrivals {
  std::mutex mutex;
  std::deque<Clock::time_point> instants;
  std::vector<std::vector<std::uint8_t>> kept;
  bool keep = false;
};

// A shard of queues alone, which the host's control consumer reads as it reads a real one.
std::shared_ptr<kavro::webrtc::ShardPeer>
make_inner_peer(kavro::async::mpsc::Receiver<kavro::webrtc::ReceivedControlMessage> control,
                kavro::async::mpsc::Receiver<std::vector<std::uint8_t>> files) {
  return std::shared_ptr<kavro::webrtc::ShardPeer>(
      new kavro::webrtc::ShardPeer{.peer = {},
                                   .video_tracks = {},
                                   .control_messages = {{}, std::move(control)},
                                   .file_messages = {{}, std::move(files)},
                                   .reliable_channel = {},
                                   .inbox = {}});
}

boost::asio::awaitable<void>
relay_arrivals(std::shared_ptr<kavro::webrtc::ShardPeer> shard, Arrivals& arrivals,
               kavro::async::mpsc::Sender<kavro::webrtc::ReceivedControlMessage> to_consumer) {
  for (;;) {
    auto message = co_await kavro::webrtc::recv_shard_control_message(*shard);
    if (!message)
      co_return;
    {
      const std::lock_guard lock(arrivals.mutex);
      arrivals.instants.push_back(message->received_at);
      if (arrivals.keep) {
        arrivals.kept.push_back(std::move(message->data));
        continue;
      }
    }
    if (!(co_await to_consumer.send(std::move(*message))))
      co_return;
  }
}

// One tap's three instants: its arrival on the host, the host about to write its touch down into
// the session, and the phone's read of that touch down.
struct TapTimes {
  Clock::time_point arrived;
  Clock::time_point writing;
  Clock::time_point touched;
};

// The private server, one phone with its emulated server, the viewer connected to a shard of that
// phone, and the host's control consumer behind the relay; the session is warmed by a first tap.
struct Setup : kavro::bench::ScrcpyPhone {
  kavro::ManualClock clock;
  std::unique_ptr<kavro::host::EncoderAdaptationCache> adaptation;
  // As the process's own registry: the sessions on the interactive runtime.
  kavro::mirror::PersistentControlSessionMap sessions{kavro::async::interactive_runtime()};
  // When each tap's touch down was written, from the persistent path's records.
  kavro::shell::HostEventLog tap_records;
  std::unique_ptr<kavro::peers::ViewerPeer> viewer;
  std::shared_ptr<kavro::webrtc::ShardPeer> shard;
  std::shared_ptr<kavro::webrtc::ShardPeer> inner;
  Arrivals arrivals;
  // When the host was about to write each tap's touch down, in order.
  std::mutex writes_mutex;
  std::deque<Clock::time_point> writes;
  kavro::async::AbortOnDrop<void> relay;
  kavro::async::AbortOnDrop<void> consumer;
  // The host's file-channel handler, from the first run that needs the file channel on, and the
  // gate its chunk writes pass (open but in the long hold).
  kavro::host::testing::WriteGate disk;
  // Uploads wait in its "cache/temp".
  std::unique_ptr<kavro::shell::RuntimeRootSlot> uploads_root =
      kavro::host::testing::runtime_root_at(folder / "uploads");
  kavro::async::AbortOnDrop<void> files;
  std::int64_t sequence = 0;
  // The host's handlers' context, its sessions the ones above; host events are not measured.
  kavro::host::HostContext host = kavro::host::testing::test_host_context(
      {.events = [](std::string_view, const kavro::json::Value&) {},
       .runtime_root = uploads_root.get(),
       .control_sessions = &sessions});

  Setup() {
    if (!error.empty())
      return;
    // Host events are not what is measured.
    const kavro::shell::HostEventLog quiet = [](std::string_view, const kavro::json::Value&) {};
    tap_records = [this](std::string_view name, const kavro::json::Value&) {
      if (name != "CONTROL_LATENCY")
        return;
      const auto now = Clock::now();
      const std::lock_guard lock(writes_mutex);
      writes.push_back(now);
    };
    adaptation = std::make_unique<kavro::host::EncoderAdaptationCache>(
        clock, quiet, folder / "host" / "encoder-adaptation-v1.json",
        kavro::async::default_runtime().blocking_executor());
    if (!connect_viewer())
      return;

    auto [control_sender, control_receiver] =
        kavro::async::mpsc::channel<kavro::webrtc::ReceivedControlMessage>(
            kavro::webrtc::kShardControlQueueCapacity);
    auto [file_sender, file_receiver] = kavro::async::mpsc::channel<std::vector<std::uint8_t>>(1);
    inner = make_inner_peer(std::move(control_receiver), std::move(file_receiver));
    relay = kavro::async::spawn(kavro::async::interactive_runtime(),
                                relay_arrivals(shard, arrivals, std::move(control_sender)));
    kavro::host::ControlChannelOptions options;
    options.observe_activity = [this](std::string_view serial) {
      static_cast<void>(adaptation->observe(serial));
    };
    options.rule.persistent_log = tap_records;
    options.rule.fallback_log = quiet;
    kavro::host::ControllableDevices devices{{kDevice, {serial}}};
    consumer =
        kavro::async::spawn(kavro::async::interactive_runtime(),
                            kavro::host::consume_shard_control(host, adb, server_file, inner, {},
                                                               std::move(devices), options));
    if (!tap_through_host())
      error = "the first tap never reached the phone";
  }

  bool connect_viewer() {
    viewer = std::make_unique<kavro::peers::ViewerPeer>(kavro::peers::ViewerOptions{
        .video_sections = 1, .channels = {kControlLabel}, .decode = false});
    auto accepted =
        run_to_end(kavro::webrtc::accept_shard_offer(viewer->make_offer(10s), {kDevice}, {}));
    if (!accepted) {
      error = accepted.error().display();
      return false;
    }
    shard = accepted->peer;
    if (!viewer->apply_answer(accepted->answer_sdp) ||
        !run_to_end(kavro::webrtc::wait_for_shard_connected(*shard, kavro::bench::kSetupLimit)) ||
        !viewer->wait_channel_open(kControlLabel, kavro::bench::kSetupLimit)) {
      error = "the viewer did not connect: " + viewer->error();
      return false;
    }
    return true;
  }

  // Opens the file channel with the host's handler behind it (once), then ends an upload that the
  // phone takes in at kSlowPushRate; the error text, empty once that push is under way.
  std::string start_slowed_push() {
    if (!files.task().valid()) {
      viewer->open_channel(kFileLabel);
      if (!viewer->wait_channel_open(kFileLabel, kavro::bench::kSetupLimit))
        return "the file channel did not open";
      kavro::host::FileChannelOptions options;
      options.delivery.write_chunk = [this](int fd, std::string_view bytes) {
        return disk.write(fd, bytes);
      };
      files = kavro::async::spawn(kavro::host::handle_shard_data_requests(
          host, adb, server_file, shard, shard, {{kDevice, serial}}, {}, kavro::Uuid::new_v4(),
          std::move(options)));
    }
    phone->set_sync_rate(kSlowPushRate);
    if (!send_upload(kavro::Uuid::new_v4(), "slow.bin", kSlowUpload))
      return "the viewer could not send the upload";
    bool pushing = false;
    for (const auto give_up = Clock::now() + kavro::bench::kSetupLimit;
         !pushing && Clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
      const auto entries = phone->files().list("/sdcard/Download/Quon");
      pushing = entries && std::any_of(entries->begin(), entries->end(), [](const auto& entry) {
                  return entry.first.ends_with("_slow.bin");
                });
    }
    return pushing ? std::string() : "the push never began";
  }
  // A whole upload of `size` bytes handed to the viewer at once: false when it could not send.
  bool send_upload(const kavro::Uuid& id, std::string_view name, std::size_t size) {
    const std::string begin = R"({"transfer_id":")" + id.to_string() +
                              R"(","device_id":"device-1","file_name":")" + std::string(name) +
                              R"(","kind":"file","size":)" + std::to_string(size) + "}";
    std::vector<std::uint8_t> frame{1};
    frame.insert(frame.end(), begin.begin(), begin.end());
    if (!viewer->send(kFileLabel, frame))
      return false;
    constexpr std::size_t kChunk = 65536;
    for (std::size_t at = 0; at < size; at += kChunk) {
      if (!viewer->send(kFileLabel, id_frame(2, id, std::string(kChunk, 's'))))
        return false;
    }
    return viewer->send(kFileLabel, id_frame(3, id));
  }
  static std::vector<std::uint8_t> id_frame(std::uint8_t type, const kavro::Uuid& id,
                                            std::string_view content = {}) {
    std::vector<std::uint8_t> out{type};
    out.insert(out.end(), id.bytes().begin(), id.bytes().end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
  }
  // What a viewer asks on the file channel beside its `tap`-th tap; false when it could not.
  bool ask_beside_tap(std::size_t tap) {
    bool sent = viewer->send(kFileLabel, {8}) && viewer->send(kFileLabel, {8});
    if (tap % 4 == 0)
      sent = sent && viewer->send(kFileLabel, id_frame(7, kavro::Uuid::new_v4()));
    return sent;
  }

  ~Setup() {
    disk.open();
    files = {};
    consumer = {};
    relay = {};
    if (shard)
      (void)run_to_end(kavro::webrtc::close_shard_peer(*shard));
    viewer.reset();
  }

  static Clock::time_point take_first(std::mutex& mutex, std::deque<Clock::time_point>& instants) {
    const std::lock_guard lock(mutex);
    const auto instant = instants.front();
    instants.pop_front();
    return instant;
  }
  Clock::time_point next_arrival() { return take_first(arrivals.mutex, arrivals.instants); }
  // Every tap through the session records one, so each caller of send_tap takes it.
  Clock::time_point next_write() { return take_first(writes_mutex, writes); }

  // One tap envelope from the viewer, taken up to the phone's touch down: the instant it was
  // sent and the instant the server read the touch down; none when it never came.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> send_tap() {
    const std::size_t before = server->record().controls.size();
    const auto sent = Clock::now();
    if (!viewer->send(kControlLabel, tap_envelope(++sequence), true) ||
        !wait_controls(before + 2, kavro::bench::kSetupLimit))
      return std::nullopt;
    const auto down = server->record().controls[before].at;
    server->clear_record();
    return std::pair{sent, down};
  }

  // One tap from its arrival on the host to the touch down; none when it never came.
  std::optional<TapTimes> tap_through_host() {
    const auto tapped = send_tap();
    if (!tapped)
      return std::nullopt;
    const auto arrived = next_arrival();
    return TapTimes{.arrived = arrived, .writing = next_write(), .touched = tapped->second};
  }
};

Setup& setup() {
  static Setup* const instance = new Setup();
  return *instance;
}

bool usable(benchmark::State& state) {
  if (setup().error.empty())
    return true;
  state.SkipWithError(setup().error.c_str());
  return false;
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = kavro::bench::percentile(micros, 0.50);
  state.counters["p99_us"] = kavro::bench::percentile(micros, 0.99);
}

double micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// The taps of one run, whole and split into the host's part and what lies beyond it.
struct TapRun {
  std::vector<double> whole;
  std::vector<double> host;
  std::vector<double> beyond;

  double p99() const { return kavro::bench::percentile(whole, 0.99); }
  double host_p99() const { return kavro::bench::percentile(host, 0.99); }
  double beyond_p99() const { return kavro::bench::percentile(beyond, 0.99); }

  void report(benchmark::State& state) const {
    ::report(state, whole);
    state.counters["host_p50_us"] = kavro::bench::percentile(host, 0.50);
    state.counters["host_p99_us"] = host_p99();
    state.counters["beyond_p50_us"] = kavro::bench::percentile(beyond, 0.50);
    state.counters["beyond_p99_us"] = beyond_p99();
  }
};

// The quiet run, which the loaded run is held against.
TapRun quiet_run;

// The taps of one run, each after `beside` (if any) has sent what goes with it; false (the state
// skipped) when one never came.
bool tap_arrivals(benchmark::State& state, TapRun& run,
                  const std::function<bool(std::size_t tap)>& beside = {}) {
  std::size_t tap = 0;
  for (auto _ : state) {
    if (beside && !beside(++tap)) {
      state.SkipWithError("the viewer could not send beside the tap");
      return false;
    }
    const auto times = setup().tap_through_host();
    if (!times) {
      state.SkipWithError("a tap never reached the phone");
      return false;
    }
    const double whole = micros_between(times->arrived, times->touched);
    state.SetIterationTime(whole / 1e6);
    run.whole.push_back(whole);
    run.host.push_back(micros_between(times->arrived, times->writing));
    run.beyond.push_back(micros_between(times->writing, times->touched));
  }
  return true;
}

void BM_EnvelopeArrivalToTouch(benchmark::State& state) {
  if (!usable(state))
    return;
  TapRun run;
  if (!tap_arrivals(state, run))
    return;
  run.report(state);
  quiet_run = std::move(run);
}

double ratio(double loaded, double quiet) {
  return quiet > 0 ? loaded / quiet : 0;
}

// A run's figures, and its p99s, whole and per part, against the quiet run's.
void report_against_quiet(benchmark::State& state, const TapRun& run) {
  run.report(state);
  state.counters["quiet_p99_us"] = quiet_run.p99();
  state.counters["p99_vs_quiet"] = ratio(run.p99(), quiet_run.p99());
  state.counters["host_p99_vs_quiet"] = ratio(run.host_p99(), quiet_run.host_p99());
  state.counters["beyond_p99_vs_quiet"] = ratio(run.beyond_p99(), quiet_run.beyond_p99());
}

// The bytes a second of each of the program's downloads in its loaded run, which curl's are held
// to; 0 (no limit) until that run has ended a download.
std::uint64_t program_lane_rate = 0;

// The same taps with the background load going: its p99 against the quiet run's (goal: within
// 1.2 times), whole and per part.
void loaded_taps(benchmark::State& state, kavro::bench::BackgroundLoad::Downloader downloader) {
  using kavro::bench::BackgroundLoad;
  if (!usable(state))
    return;
  BackgroundLoad load(*setup().adaptation, setup().clock, downloader, program_lane_rate);
  if (const auto error = load.start(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  TapRun run;
  const bool tapped = tap_arrivals(state, run);
  load.stop();
  if (!tapped)
    return;
  report_against_quiet(state, run);
  state.counters["downloads_done"] = static_cast<double>(load.downloads_done());
  state.counters["download_mib_per_s"] = load.mib_per_second();
  state.counters["cache_rounds"] = static_cast<double>(load.cache_rounds());
  if (downloader == BackgroundLoad::Downloader::program)
    program_lane_rate =
        static_cast<std::uint64_t>(load.mib_per_second() * (1 << 20)) / BackgroundLoad::kDownloads;
}

void BM_EnvelopeArrivalToTouch_loaded(benchmark::State& state) {
  loaded_taps(state, kavro::bench::BackgroundLoad::Downloader::program);
}

// The same load with curl making the downloads, each at the rate of the program's in the run
// before: what the taps feel of that much downloading on this machine, whatever program does it.
void BM_EnvelopeArrivalToTouch_curl_loaded(benchmark::State& state) {
  loaded_taps(state, kavro::bench::BackgroundLoad::Downloader::curl);
}

// The same taps while an upload's push goes slowly and the viewer asks on the file channel beside
// each tap: its p99 against the quiet run's (goal: within 1.5 times).
void BM_EnvelopeArrivalToTouch_beside_slowed_push(benchmark::State& state) {
  if (!usable(state))
    return;
  if (const auto error = setup().start_slowed_push(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  TapRun run;
  const bool tapped =
      tap_arrivals(state, run, [](std::size_t tap) { return setup().ask_beside_tap(tap); });
  // The phone takes the rest at speed: the answers follow the push.
  setup().phone->set_sync_rate(0);
  if (!tapped)
    return;
  report_against_quiet(state, run);
}

void BM_viewer_send_to_host_arrival(benchmark::State& state) {
  if (!usable(state))
    return;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto tapped = setup().send_tap();
    if (!tapped) {
      state.SkipWithError("a tap never reached the phone");
      return;
    }
    static_cast<void>(setup().next_write());
    const double seconds =
        std::chrono::duration<double>(setup().next_arrival() - tapped->first).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  report(state, micros);
}

// The same tap on the same warm session, called directly: the floor of the paths above.
void BM_bare_session_tap_to_touch(benchmark::State& state) {
  if (!usable(state))
    return;
  Setup& s = setup();
  std::vector<double> micros;
  for (auto _ : state) {
    const std::size_t before = s.server->record().controls.size();
    const auto began = Clock::now();
    auto tapped = run_to_end(kavro::async::interactive_runtime(),
                             kavro::mirror::execute_control_via_persistent_session(
                                 {.sessions = s.sessions,
                                  .push_locks = s.host.push_locks(),
                                  .log = s.tap_records,
                                  .wall_clock = kavro::system_clock(),
                                  .gesture_time = kavro::async::steady_time()},
                                 s.adb_tool(), s.server_file, s.serial,
                                 kavro::adb::InputEvent{kavro::adb::InputEvent::Tap{540, 1200}},
                                 kDevice, ++s.sequence));
    if (!tapped || !s.server->wait_for(
                       [&](const auto& record) { return record.controls.size() >= before + 2; },
                       kavro::bench::kSetupLimit)) {
      state.SkipWithError("a bare tap never reached the phone");
      return;
    }
    const auto down = s.server->record().controls[before].at;
    s.server->clear_record();
    static_cast<void>(s.next_write());
    const double seconds = std::chrono::duration<double>(down - began).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
  }
  report(state, micros);
}

// 5000 messages sent back to back: each arrives whole, in the order sent.
void BM_burst_arrives_whole_and_in_order(benchmark::State& state) {
  if (!usable(state))
    return;
  Setup& s = setup();
  for (auto _ : state) {
    {
      const std::lock_guard lock(s.arrivals.mutex);
      s.arrivals.keep = true;
      s.arrivals.kept.clear();
      s.arrivals.instants.clear();
    }
    std::vector<std::vector<std::uint8_t>> sent;
    const auto began = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i) {
      sent.push_back(tap_envelope(++s.sequence));
      if (!s.viewer->send(kControlLabel, sent.back(), true)) {
        state.SkipWithError("the viewer could not send the burst");
        return;
      }
    }
    bool whole = false;
    for (const auto give_up = Clock::now() + kavro::bench::kSetupLimit; Clock::now() < give_up;
         std::this_thread::sleep_for(1ms)) {
      const std::lock_guard lock(s.arrivals.mutex);
      if (s.arrivals.kept.size() >= kBurst) {
        whole = s.arrivals.kept == sent;
        break;
      }
    }
    const auto ended = Clock::now();
    {
      const std::lock_guard lock(s.arrivals.mutex);
      s.arrivals.keep = false;
      state.counters["arrived"] = static_cast<double>(s.arrivals.kept.size());
      s.arrivals.instants.clear();
    }
    if (!whole) {
      state.SkipWithError("the burst did not arrive whole and in order");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
  }
}

// Two minutes of a held file side with the viewer's SCTP timers as a browser's stack has them
// (see the top of the file). Counts what the association went through and what came of the taps.
void BM_association_outlasts_a_two_minute_hold(benchmark::State& state) {
  if (!usable(state))
    return;
  Setup& s = setup();
  for (auto _ : state) {
    if (const auto error = s.start_slowed_push(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const kavro::host::testing::OpenAtExit open_at_exit{s.disk};
    {
      const std::lock_guard lock(s.arrivals.mutex);
      s.arrivals.keep = true;
      s.arrivals.kept.clear();
      s.arrivals.instants.clear();
    }
    s.disk.close();
    const auto id = kavro::Uuid::new_v4();
    if (!s.send_upload(id, "held.bin", kHeldUpload)) {
      state.SkipWithError("the viewer could not send the held upload");
      return;
    }
    const auto before = s.viewer->sctp_traffic();
    std::vector<std::vector<std::uint8_t>> sent;
    const auto began = Clock::now();
    for (auto next = began; next < began + kLongHold; next += kTapEveryDuringHold) {
      std::this_thread::sleep_until(next);
      sent.push_back(tap_envelope(++s.sequence));
      if (!s.viewer->send(kControlLabel, sent.back(), true)) {
        state.SkipWithError("the viewer could not tap during the hold");
        return;
      }
    }
    std::this_thread::sleep_until(began + kLongHold);
    const auto during = s.viewer->sctp_traffic();
    const std::size_t writes_held = s.disk.waiting();
    std::size_t arrived_during_hold = 0;
    {
      const std::lock_guard lock(s.arrivals.mutex);
      arrived_during_hold = s.arrivals.kept.size();
    }
    s.disk.open();
    s.phone->set_sync_rate(0);
    const auto answer = kavro::host::shard_file_status_frame(
        {id, kavro::host::TransferStatus::success, std::nullopt});
    bool answered = false;
    bool taps_whole = false;
    for (const auto give_up = Clock::now() + kavro::bench::kSetupLimit;
         !(answered && taps_whole) && Clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
      const auto received = s.viewer->received(kFileLabel);
      answered = std::any_of(received.begin(), received.end(),
                             [&](const auto& message) { return message.data == answer; });
      const std::lock_guard lock(s.arrivals.mutex);
      taps_whole = s.arrivals.kept.size() >= sent.size();
    }
    {
      const std::lock_guard lock(s.arrivals.mutex);
      s.arrivals.keep = false;
      taps_whole = s.arrivals.kept == sent;
      state.counters["taps_arrived"] = static_cast<double>(s.arrivals.kept.size());
      s.arrivals.instants.clear();
    }
    const auto after = s.viewer->sctp_traffic();
    state.counters["hold_s"] = std::chrono::duration<double>(kLongHold).count();
    state.counters["writes_held"] = static_cast<double>(writes_held);
    state.counters["window_probes"] =
        static_cast<double>(during.window_probes - before.window_probes);
    state.counters["acks_during_hold"] = static_cast<double>(during.acks - before.acks);
    state.counters["aborted"] = after.aborted ? 1 : 0;
    state.counters["taps_sent"] = static_cast<double>(sent.size());
    state.counters["taps_arrived_during_hold"] = static_cast<double>(arrived_during_hold);
    state.counters["taps_in_order"] = taps_whole ? 1 : 0;
    state.counters["upload_answered"] = answered ? 1 : 0;
    if (after.aborted || !answered || !taps_whole || writes_held != 1) {
      std::string what = "the association did not come through the hold whole:";
      for (const auto& [name, counter] : state.counters)
        what += " " + name + "=" + std::to_string(counter.value);
      state.SkipWithError(what.c_str());
      return;
    }
  }
}

BENCHMARK(BM_EnvelopeArrivalToTouch)
    ->Iterations(kOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeArrivalToTouch_loaded)
    ->Iterations(kOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeArrivalToTouch_curl_loaded)
    ->Iterations(kOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeArrivalToTouch_beside_slowed_push)
    ->Iterations(kOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_viewer_send_to_host_arrival)
    ->Iterations(kOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_session_tap_to_touch)
    ->Iterations(kOneAtATime)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_burst_arrives_whole_and_in_order)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_association_outlasts_a_two_minute_hold)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

KAVRO_BENCHMARK_MAIN()
