/*
 * Waits until the configured phone shows control activity, lists its video encoders, then measures
 * one case after another on a new stream and records the outcomes as events. Each case splits the
 * H.264 bytes into NAL units, without decoding them, and counts pictures and the gaps between
 * them. The cases share one activity subscription, so a case first empties it and then waits for a
 * new event before its measurement begins. Counters are begun, fed in time order and finished, and
 * only then turned into JSON. A case that fails is recorded and the next one runs, but a first
 * case that cannot start ends the run.
 */
#include "host/capture/encoder_experiment_run.hpp"

#include "core/async/select.hpp"
#include "core/async/time.hpp"
#include "host/capture/detail/encoder_experiment.hpp"
#include "host/capture/detail/video_stream.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "mirror/server_file.hpp"
#include "mirror/video_readiness.hpp"
#include "webrtc/annexb.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Instant = ExperimentCaseCounters::Instant;

constexpr std::size_t kCaseReadBufferBytes = 131072;
// Size, bit rate and key frame interval are the same for every case, so results differ only by
// encoder, frame rate cap and forced profile.
constexpr std::uint16_t kCaseMaxSize = 720;
constexpr std::uint32_t kCaseBitRate = 2000000;
constexpr std::uint16_t kCaseKeyFrameInterval = 1;
constexpr std::string_view kResourceBusy = "ENCODER_RESOURCE_BUSY";
constexpr std::string_view kStartFailed = "ENCODER_START_FAILED";
constexpr std::string_view kCompleteEvent = "ENCODER_EXPERIMENT_COMPLETE";
constexpr std::string_view kCaseFailedEvent = "ENCODER_EXPERIMENT_CASE_FAILED";

// The room left is compared before adding, so the test itself cannot wrap: a counter 3 below the
// maximum given 5 stops at the maximum.
void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = counter > std::numeric_limits<std::uint64_t>::max() - amount
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + amount;
}

// Whole milliseconds, rounded down; a negative span is 0.
std::uint64_t whole_ms(std::chrono::nanoseconds span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  // A negative count cast to unsigned would become a huge gap or duration, hence the clamp.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A zero span gives a rate of 0 instead of a division that yields infinity or NaN. 45 pictures in
// 1500 ms give 30.0.
double per_second(std::uint64_t count, std::uint64_t ms) {
  return ms == 0 ? 0.0 : static_cast<double>(count) * 1000.0 / static_cast<double>(ms);
}

mirror::EncoderExperimentCase launch_options(const EncoderExperimentCase& experiment) {
  return {.max_size = kCaseMaxSize,
          .bit_rate = kCaseBitRate,
          .key_frame_interval = kCaseKeyFrameInterval,
          .profile_and_level = experiment.profile_level_forced,
          .max_fps = experiment.max_fps,
          .encoder = experiment.encoder};
}

// Every event carries the experiment's serial.
class ExperimentLog {
public:
  ExperimentLog(HostContext context, std::string serial)
      : context_(std::move(context)), serial_(std::move(serial)) {}

  // The details are taken by value, so the serial is added to this call's own copy and replaces
  // any serial already in it.
  void operator()(std::string_view name, json::Value details) const {
    details["serial"] = serial_;
    context_.record(name, details);
  }

private:
  HostContext context_;
  std::string serial_;
};

struct StreamChunk {
  std::size_t bytes = 0;
  std::vector<std::vector<std::uint8_t>> nal_units;
};

// One read of the case's stream at a time: what it brought, or why the stream cannot go on.
class CaseStream {
public:
  // Only a reference to the session is kept, so the session must outlive the stream.
  explicit CaseStream(mirror::VideoServerSession& session)
      : session_(session), buffer_(kCaseReadBufferBytes) {}

  // Zero bytes mean the other end closed the stream. The caller passes the text for that, which
  // tells an end before activity from one during measurement.
  asio::awaitable<Result<StreamChunk>> read(std::string_view ended) {
    auto read = co_await mirror::read_scrcpy_socket(session_.video_socket, buffer_);
    if (!read)
      co_return fail(read.error().text());
    if (*read == 0)
      co_return fail(ended);
    co_return StreamChunk{
        *read, webrtc::split_annexb_nal_units(splitter_, std::span(buffer_).first(*read))};
  }

private:
  mirror::VideoServerSession& session_;
  std::vector<std::uint8_t> buffer_;
  // Handed to the splitter on every read and kept between reads, because a NAL unit can begin in
  // one read and end in a later one.
  std::vector<std::uint8_t> splitter_;
};

// Values sent before the case's stream ran are not the case's activity.
void drop_earlier_activity(ControlActivityReceiver& activity) {
  // An empty poll ends the loop. A closed channel must end it too, or it could answer closed
  // forever; other receive errors are skipped and draining goes on.
  while (auto value = activity.poll()) {
    if (!*value && value->error().kind() == async::broadcast::RecvError::Kind::closed)
      return;
  }
}

enum class Input { activity, stream, deadline };

// The first ready of the three inputs; a read not yet begun takes nothing from the socket.
asio::awaitable<std::pair<Input, std::optional<ControlActivityReceiver::output_type>>>
next_input(ControlActivityReceiver& activity, mirror::VideoServerSession& session,
           async::Clock::time_point deadline) {
  auto chosen =
      co_await async::select(activity, mirror::wait_scrcpy_socket_readable(session.video_socket),
                             async::sleep_until(deadline));
  switch (chosen.index()) {
  case 0:
    // Only activity carries a value, because the select has already taken it from the channel. For
    // the stream the caller still has to do the read.
    co_return std::pair{Input::activity, std::optional(std::get<0>(std::move(chosen)))};
  case 1:
    co_return std::pair{Input::stream, std::nullopt};
  default:
    co_return std::pair{Input::deadline, std::nullopt};
  }
}

// Whether the value is the serial's activity; a closed channel fails the case.
Result<bool> is_activity_of(const ControlActivityReceiver::output_type& value,
                            const std::string& serial) {
  if (value)
    return *value == serial;
  if (value.error().kind() == async::broadcast::RecvError::Kind::closed)
    return fail(kActivityChannelClosed);
  // Other receive errors do not fail the case: they count as no activity of this phone, and the
  // caller goes on waiting.
  return false;
}

// Runs in two phases: wait for the phone's activity while discarding the stream, then count until
// the deadline. Only the deadline gives counters; any failure drops what was counted and returns
// the reason.
asio::awaitable<Result<ExperimentCaseCounters>>
measure_case(mirror::VideoServerSession& session, ControlActivityReceiver& activity,
             const EncoderExperimentConfig& config, const EncoderExperimentCase& experiment,
             const EncoderExperimentOptions& options) {
  CaseStream stream(session);
  drop_earlier_activity(activity);
  // Called after the draining, so an event that this callback triggers is not thrown away with the
  // old ones.
  if (options.awaiting_activity)
    options.awaiting_activity(experiment.name);
  // Fixed once before the loop, so stream data or other phones' activity cannot extend the wait.
  const auto activity_limit = async::Clock::now() + options.waits.case_activity;
  for (bool active = false; !active;) {
    auto [input, value] = co_await next_input(activity, session, activity_limit);
    if (input == Input::deadline)
      co_return fail(kNoActiveChangeWindow);
    if (input == Input::activity) {
      auto ours = is_activity_of(*value, config.serial);
      if (!ours)
        co_return fail(ours.error().message);
      active = *ours;
      continue;
    }
    // The stream is read even though nothing is counted yet; otherwise old pictures would pile up
    // and be counted in a burst once measurement starts.
    if (auto dropped = co_await stream.read(kStreamEndedBeforeActivity); !dropped)
      co_return fail(dropped.error().message);
  }

  const std::chrono::milliseconds window(config.activity_window_ms);
  // The event that ended the wait opens the first window but is not added to the activity count.
  auto counters = ExperimentCaseCounters::begin(std::chrono::steady_clock::now(), window);
  const auto case_deadline = async::Clock::now() + options.waits.case_length.value_or(
                                                       std::chrono::seconds(config.case_seconds));
  for (;;) {
    auto [input, value] = co_await next_input(activity, session, case_deadline);
    if (input == Input::deadline) {
      counters.finish(std::chrono::steady_clock::now());
      co_return counters;
    }
    if (input == Input::activity) {
      auto ours = is_activity_of(*value, config.serial);
      if (!ours)
        co_return fail(ours.error().message);
      if (*ours)
        counters.on_activity(std::chrono::steady_clock::now(), window);
      continue;
    }
    auto chunk = co_await stream.read(kStreamEnded);
    if (!chunk)
      co_return fail(chunk.error().message);
    counters.on_bytes(chunk->bytes);
    // Units are stamped after the read returns, so gaps describe arrival here, not the time of
    // capture on the phone.
    for (const auto& unit : chunk->nal_units)
      counters.on_nal_unit(unit, std::chrono::steady_clock::now());
  }
}

// Copies a subset of the full result, so the summary cannot disagree with the case's own event.
// The keys must match those of experiment_case_result.
json::Value pass_entry(const std::string& case_name, const ExperimentCaseCounters& counters) {
  const auto result = experiment_case_result(case_name, counters);
  json::Value entry = json::Value::object();
  for (const char* key : {"activeWindowFps", "case", "fps", "gapOver1000Ms", "gapOver200Ms",
                          "gapOver500Ms", "maxGapMs", "status"})
    entry[key] = result[key];
  return entry;
}

} // namespace

ExperimentCaseCounters ExperimentCaseCounters::begin(Instant at, std::chrono::milliseconds window) {
  ExperimentCaseCounters counters;
  counters.measurement_start = at;
  counters.window_start = at;
  counters.window_end = at + window;
  return counters;
}

// Overlapping windows merge, so no time is counted twice. With a 1000 ms window begun at 0, an
// event at 600 moves the end to 1600; one at 2000 adds 1600 to the total and opens a new window up
// to 3000. Finishing at 2500 adds 500, which makes 2100 ms.
void ExperimentCaseCounters::on_activity(Instant at, std::chrono::milliseconds window) {
  if (at > window_end) {
    window_total += window_end - window_start;
    window_start = at;
  }
  add_saturating(active_change_events, 1);
  window_end = at + window;
}

void ExperimentCaseCounters::on_bytes(std::size_t count) {
  add_saturating(bytes, count);
}

// Expects a unit without its start code. Types 1 to 5 carry slice data, and a set top bit in the
// second byte means the slice starts at macroblock 0, so a picture of several slices counts once.
// A first byte of 0x65 gives type 5, a keyframe; 0x67 gives 7, a parameter set, and is skipped.
void ExperimentCaseCounters::on_nal_unit(std::span<const std::uint8_t> nal, Instant at) {
  if (nal.size() < 2)
    return;
  const auto type = nal[0] & 0x1F;
  if (type < 1 || type > 5 || (nal[1] & 0x80) == 0)
    return;
  add_saturating(access_units, 1);
  if (type == 5)
    add_saturating(keyframes, 1);
  // Checking the end is enough because calls arrive in time order, so the time is never before the
  // window's start.
  if (at <= window_end)
    add_saturating(active_window_access_units, 1);
  // The first picture has no predecessor and only sets the reference. The thresholds are
  // cumulative and strict: a gap of 700 ms counts as over 200 and over 500, while exactly 200
  // counts in none.
  if (last_access_unit) {
    const auto gap = whole_ms(at - *last_access_unit);
    max_gap_ms = std::max(max_gap_ms, gap);
    if (gap > 200)
      add_saturating(gaps_over_200_ms, 1);
    if (gap > 500)
      add_saturating(gaps_over_500_ms, 1);
    if (gap > 1000)
      add_saturating(gaps_over_1000_ms, 1);
  }
  last_access_unit = at;
}

// Call once, after the last event, since each call adds the open window again. The minimum cuts a
// window that reaches past the end and keeps the full length of one that closed earlier.
void ExperimentCaseCounters::finish(Instant at) {
  window_total += std::min(at, window_end) - window_start;
  duration_ms = whole_ms(at - measurement_start);
  active_change_window_ms = whole_ms(window_total);
}

// Needs finished counters, as both rates divide by spans that finish sets. 300 pictures in 10000
// ms give an fps of 30, while 90 of them within 2000 ms of windows give an activeWindowFps of 45.
// PASS means the case was measured to its end, not that a rate was reached.
json::Value experiment_case_result(const std::string& case_name,
                                   const ExperimentCaseCounters& counters) {
  return {{"accessUnits", counters.access_units},
          {"activeChangeEvents", counters.active_change_events},
          {"activeChangeWindowMs", counters.active_change_window_ms},
          {"activeWindowAccessUnits", counters.active_window_access_units},
          {"activeWindowFps",
           per_second(counters.active_window_access_units, counters.active_change_window_ms)},
          {"blackOrCorruptFrames", "NOT_VERIFIED_NO_DECODER"},
          {"bytes", counters.bytes},
          {"case", case_name},
          {"durationMs", counters.duration_ms},
          {"fps", per_second(counters.access_units, counters.duration_ms)},
          {"gapOver1000Ms", counters.gaps_over_1000_ms},
          {"gapOver200Ms", counters.gaps_over_200_ms},
          {"gapOver500Ms", counters.gaps_over_500_ms},
          {"keyframes", counters.keyframes},
          {"maxGapMs", counters.max_gap_ms},
          {"status", "PASS"}};
}

asio::awaitable<void> run_encoder_experiment(HostContext context, stdfs::path adb_path,
                                             stdfs::path server_path,
                                             EncoderExperimentConfig config,
                                             EncoderExperimentOptions options) {
  const ExperimentLog log(context, config.serial);
  // Subscribed before the callback runs, so activity it triggers is already received here.
  auto activity = context.control_activity().subscribe();
  if (options.awaiting_activity)
    options.awaiting_activity({});
  auto first = co_await async::timeout(options.waits.first_activity,
                                       wait_for_device_activity(activity, config.serial));
  // The outer result is the timeout's and the inner one the wait's own; both failures are reported
  // the same way.
  if (!first || !*first) {
    log(kCompleteEvent, {{"status", kNoActiveChangeWindow}});
    co_return;
  }

  auto encoders = co_await mirror::list_video_encoders(
      context.push_locks(), context.adb_tool(adb_path), server_path, config.serial);
  if (!encoders) {
    log("ENCODER_EXPERIMENT_CAPABILITIES",
        {{"error", cut_reason(encoders.error().text())}, {"status", "FAILED"}});
    log(kCompleteEvent, {{"status", "CAPABILITY_QUERY_FAILED"}});
    co_return;
  }
  log("ENCODER_EXPERIMENT_CAPABILITIES", {{"h264Encoders", encoder_capabilities_json(*encoders)},
                                          {"scrcpyVersion", mirror::kServerVersion}});

  const auto cases = encoder_experiment_cases(*encoders);
  json::Value results = json::Value::array();
  for (std::size_t position = 0; position < cases.size(); ++position) {
    const auto& experiment = cases[position];
    log("ENCODER_EXPERIMENT_CASE_START",
        {{"case", experiment.name},
         {"encoder", experiment.encoder.value_or("auto")},
         {"iFrameInterval", kCaseKeyFrameInterval},
         {"maxFps", experiment.max_fps ? json::Value(*experiment.max_fps) : json::Value(nullptr)},
         {"maxSize", kCaseMaxSize},
         {"profileLevelForced", experiment.profile_level_forced},
         {"videoBitRate", kCaseBitRate},
         {"videoCodec", "h264"}});
    auto session = co_await start_experiment_video_stream(
        context.push_locks(), context.adb_tool(adb_path), server_path, config.serial,
        launch_options(experiment), options.waits.stream_ready);
    if (!session) {
      // A first case that cannot start is reported as a busy encoder and stops the run. Later ones
      // get the start failure reason and are skipped without the pause, as no stream was opened.
      const auto reason = position == 0 ? kResourceBusy : kStartFailed;
      log(kCaseFailedEvent, {{"case", experiment.name},
                             {"error", cut_reason(session.error().text())},
                             {"reason", reason}});
      results.push_back({{"case", experiment.name}, {"status", reason}});
      if (position == 0) {
        log(kCompleteEvent, {{"results", results}, {"status", kResourceBusy}});
        co_return;
      }
      continue;
    }
    auto measured = co_await measure_case(*session, activity, config, experiment, options);
    if (measured) {
      log("ENCODER_EXPERIMENT_CASE_RESULT", experiment_case_result(experiment.name, *measured));
      results.push_back(pass_entry(experiment.name, *measured));
    } else {
      const auto& reason = measured.error().message;
      log(kCaseFailedEvent, {{"case", experiment.name}, {"reason", reason}});
      results.push_back({{"case", experiment.name}, {"reason", reason}, {"status", "FAILED"}});
    }
    (void)co_await mirror::stop_scrcpy_server(std::move(*session));
    // Runs after measured and failed cases alike, once the server has been stopped, and also after
    // the last case, so the completion event comes after this pause.
    co_await async::sleep(options.waits.pause_after_case);
  }
  log(kCompleteEvent, {{"results", results}, {"status", "COMPLETE"}});
}

} // namespace kavro::host
