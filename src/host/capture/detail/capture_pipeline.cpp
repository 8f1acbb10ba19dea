/*
 * Drives one capture run from the choice of encoder to the last published unit.
 * run_capture_pipeline settles what the adaptation wants through prepare_encoder, waits for the
 * start gate, starts the stream and hands it to a StreamingRun. Its loop waits on the socket, the
 * disconnect watch, the relayed adaptation changes and, while a chosen encoder has shown no frame,
 * a deadline. Bytes pass from the read buffer through the assembler and the keyframe filter to
 * publish. A handler answers nullopt to keep the loop going, or a Status once it has emptied
 * stream_ and stopped the server.
 */
#include "host/capture/detail/capture_pipeline.hpp"

#include "adb/runner.hpp"
#include "core/async/readable_socket.hpp"
#include "core/async/select.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/clock.hpp"
#include "core/text/utf8.hpp"
#include "host/capture/detail/access_unit_assembly.hpp"
#include "host/capture/detail/video_stream.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "mirror/encoders.hpp"
#include "mirror/video_readiness.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <limits>
#include <optional>
#include <variant>

namespace kavro::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kReadBufferBytes = 131072;
// Keyframes are logged besides these; at the 20 fps cap of capture_config this adds about one
// event a second.
constexpr std::uint64_t kFrameEventEvery = 20;
// At 20 fps frames lie 50 ms apart, so an event needs a pause longer than four frame intervals.
constexpr std::uint64_t kGapEventAboveMs = 200;
constexpr auto kIdentityCommandLimit = 3s;
constexpr std::string_view kDeviceIdKind = "adbSerial";
// The order is part of the identity string: reordering or extending the list gives the same phone
// a different identity from the one saved in the encoder cache.
constexpr std::array<std::string_view, 5> kIdentityProperties{
    "ro.boot.serialno", "ro.serialno", "ro.product.device", "ro.product.board",
    "ro.build.fingerprint"};

mirror::VideoStreamConfig capture_config(const HostRuntime& runtime, const std::string& serial,
                                         std::optional<std::string> encoder) {
  return {.adb_serial = serial,
          .video_encoder = std::move(encoder),
          .startup_timeout = runtime.settings->ready_timeout,
          .bit_rate = 2000000,
          .max_size = 900,
          .max_fps = 20,
          .key_frame_interval = 1};
}

void log_try(const HostRuntime& runtime, const std::string& serial, const directive::Try& tried) {
  log_capture_event(runtime, "ENCODER_ADAPT_TRY",
                    {{"adbSerial", serial}, {"encoder", tried.encoder}});
}

void log_fallback(const HostRuntime& runtime, const std::string& serial,
                  const directive::Fallback& fallback) {
  log_capture_event(runtime, "ENCODER_ADAPT_FALLBACK",
                    {{"adbSerial", serial},
                     {"defaultFirstFrameConfirmed", false},
                     {"encoder", "default"},
                     {"reason", cut_reason(fallback.reason)}});
}

// Adaptation changes as a channel the run's select polls in place: the wait on the notify lives
// in this one task for the whole run, not in a child task per socket wait that is aborted again
// each time the socket wins.
asio::awaitable<void> relay_adaptation_changes(async::Notify* changed,
                                               async::watch::Sender<std::uint64_t> relayed) {
  // Counting starts at 1 because the channel is created holding 0. The number only marks a change;
  // what changed is read from the adaptation itself.
  for (std::uint64_t count = 1;; ++count) {
    co_await changed->notified();
    relayed.send(count);
  }
}

// What the adaptation chooses an encoder from: the phone's identity and the encoders it lists.
struct PhoneEncoders {
  std::string identity;
  mirror::ScrcpyResult<std::vector<mirror::VideoEncoderInfo>> encoders;
};

// Only the listing can report a failure, since read_device_identity falls back to the volatile
// form. Callers therefore test `encoders` alone.
asio::awaitable<PhoneEncoders> read_phone_encoders(const HostRuntime& runtime,
                                                   const std::string& serial) {
  auto identity = co_await read_device_identity(runtime.adb, serial);
  auto encoders = co_await mirror::list_video_encoders(runtime.context.push_locks(), runtime.adb,
                                                       runtime.scrcpy_server_path, serial);
  co_return PhoneEncoders{std::move(identity), std::move(encoders)};
}

// One run's stream and its state after the start.
class StreamingRun {
public:
  StreamingRun(HostRuntime runtime, EncoderAdaptationCache& adaptation, std::string serial,
               VideoSender sender, std::shared_ptr<KeyframeCache> keyframe_cache,
               std::shared_ptr<BootstrapQueue> bootstrap_queue,
               std::shared_ptr<IdleForwarders> idle_forwarders, mirror::VideoServerSession stream,
               std::optional<std::string> encoder)
      : runtime_(std::move(runtime)), adaptation_(adaptation), serial_(std::move(serial)),
        sender_(std::move(sender)), keyframe_cache_(std::move(keyframe_cache)),
        bootstrap_queue_(std::move(bootstrap_queue)), idle_forwarders_(std::move(idle_forwarders)),
        stream_(std::move(stream)), encoder_(std::move(encoder)), buffer_(kReadBufferBytes) {
    // Tests the member, as the parameter has been moved from. Only a named encoder gets a
    // deadline; with the default one the run waits for its first frame without a limit.
    if (encoder_)
      deadline_ = async::Clock::now() + runtime_.settings->first_frame_timeout;
  }

  asio::awaitable<Status> run(async::watch::Receiver<bool>& disconnected);

private:
  enum class Outcome { go_on, ended, receivers_gone };
  // The adaptation's error ends the run.
  asio::awaitable<Result<Outcome>> publish(CompletedUnit completed, bool last);
  asio::awaitable<Status> end_of_stream();
  asio::awaitable<Status> stop_with(std::string text);
  asio::awaitable<std::optional<Status>> on_adaptation_change();
  asio::awaitable<std::optional<Status>> on_readable();
  bool assemble(std::size_t read, std::vector<CompletedUnit>& completed);

  HostRuntime runtime_;
  // A reference, so the cache must outlive the run.
  EncoderAdaptationCache& adaptation_;
  std::string serial_;
  VideoSender sender_;
  std::shared_ptr<KeyframeCache> keyframe_cache_;
  std::shared_ptr<BootstrapQueue> bootstrap_queue_;
  // May be null, and publish tests it; the cache and queue pointers above are dereferenced
  // untested and must be set.
  std::shared_ptr<IdleForwarders> idle_forwarders_;
  // Optional so that the session can be moved out exactly once to be stopped. Whoever empties it
  // must end the run, because the read paths dereference it untested.
  std::optional<mirror::VideoServerSession> stream_;
  std::optional<std::string> encoder_;
  std::vector<std::uint8_t> buffer_;
  AccessUnitAssembler assembler_;
  // True at the start and again after the assembler drops data, since H.264 delta frames cannot be
  // decoded without the frames they build on.
  bool awaiting_keyframe_ = true;
  std::uint64_t frame_sequence_ = 0;
  std::optional<std::chrono::steady_clock::time_point> previous_;
  std::optional<async::Clock::time_point> deadline_;
};

// Stamps one unit and delivers it in a fixed order: keyframe cache, bootstrap queue, observer,
// broadcast, idle forwarders. `last` marks units flushed at the stream's end, which are not
// reported to the adaptation as frames.
asio::awaitable<Result<StreamingRun::Outcome>> StreamingRun::publish(CompletedUnit completed,
                                                                     bool last) {
  // The first unit gets 1. At the maximum the number stays put instead of wrapping to 0.
  if (frame_sequence_ < std::numeric_limits<std::uint64_t>::max())
    ++frame_sequence_;
  // A wall clock before 1970 is raised to 0 first, as casting -1 to unsigned would give an
  // enormous timestamp. Gaps are measured on the steady clock, which changes of the wall clock do
  // not disturb.
  EncodedAccessUnit unit{.bytes = std::move(completed.bytes),
                         .is_keyframe = completed.is_keyframe,
                         .frame_sequence = frame_sequence_,
                         .host_capture_timestamp_ms = static_cast<std::uint64_t>(
                             std::max<std::int64_t>(now_unix_millis(), 0)),
                         .captured_at = std::chrono::steady_clock::now()};
  std::optional<std::uint64_t> gap_ms;
  if (previous_) {
    gap_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(unit.captured_at - *previous_)
            .count());
  }
  previous_ = unit.captured_at;
  // The first published frame ends the encoder's trial for good: nothing sets the deadline again
  // in this run.
  deadline_.reset();
  if (!last) {
    if (auto recorded = adaptation_.record_frame(serial_); !recorded)
      co_return fail(recorded.error());
  }
  if (unit.is_keyframe || unit.frame_sequence % kFrameEventEvery == 0) {
    log_capture_event(runtime_, "VIDEO_FRAME_CAPTURE",
                      {{"accessUnitBytes", unit.bytes->size()},
                       {"deviceId", serial_},
                       {"deviceIdKind", kDeviceIdKind},
                       {"frameSequence", unit.frame_sequence},
                       {"hostCaptureTimestampMs", unit.host_capture_timestamp_ms},
                       {"isKeyframe", unit.is_keyframe}});
  }
  // The gap was cut to whole milliseconds, so 200.9 ms counts as 200 and stays silent while 201 ms
  // is logged. The first unit has no gap.
  if (gap_ms && *gap_ms > kGapEventAboveMs) {
    log_capture_event(runtime_, "VIDEO_CAPTURE_GAP",
                      {{"deviceId", serial_},
                       {"deviceIdKind", kDeviceIdKind},
                       {"frameSequence", unit.frame_sequence},
                       {"gapMs", *gap_ms},
                       {"isKeyframe", unit.is_keyframe},
                       {"previousFrameSequence", unit.frame_sequence - 1}});
  }
  if (unit.is_keyframe) {
    auto guard = co_await keyframe_cache_->lock.lock();
    keyframe_cache_->unit = unit;
  }
  {
    auto guard = co_await bootstrap_queue_->lock.lock();
    auto& queue = bootstrap_queue_->units;
    // A keyframe restarts the queue, and other units join only a queue already begun. With K1, d2,
    // d3 queued, K4 leaves just K4; a delta arriving before any keyframe is not queued.
    if (unit.is_keyframe)
      queue.clear();
    if (unit.is_keyframe || !queue.empty())
      queue.push_back(unit);
    while (queue.size() > kBootstrapLimit)
      queue.pop_front();
  }
  // Must come before the send, which moves the unit away. completed.completed_by_read is still
  // valid here, as only the bytes were moved out of `completed`.
  if (const auto& observe = runtime_.settings->published_unit_observer)
    observe(serial_, unit, completed.completed_by_read);
  // Zero receivers means nobody got the unit, although the cache and the queue already hold their
  // copies. The idle forwarders hear only of units that reached someone.
  if (sender_.send(std::move(unit)) == 0)
    co_return Outcome::receivers_gone;
  if (idle_forwarders_)
    idle_forwarders_->hand_over_published_unit();
  co_return Outcome::go_on;
}

// Ends the run with `text` as its error. A failure to stop the server is discarded, so that it
// cannot hide the reason for stopping.
asio::awaitable<Status> StreamingRun::stop_with(std::string text) {
  if (stream_) {
    // Moved out before the wait, so stream_ is already empty while the stop is in progress.
    mirror::VideoServerSession stream = std::move(*stream_);
    stream_.reset();
    (void)co_await mirror::stop_scrcpy_server(std::move(stream));
  }
  co_return fail(std::move(text));
}

// Runs both when the socket has ended and when nobody listens. Unlike stop_with, a failed stop
// becomes the run's result here, as there is no earlier error to report.
asio::awaitable<Status> StreamingRun::end_of_stream() {
  // The read that saw the stream end completed these.
  const auto ended = std::chrono::steady_clock::now();
  for (auto& unit : assembler_.finish()) {
    // Asked again for each unit because receivers can leave while publish is suspended. This also
    // covers publish answering receivers_gone, which the test below does not look at.
    if (sender_.receiver_count() == 0)
      break;
    unit.completed_by_read = ended;
    if (auto published = co_await publish(std::move(unit), true); !published)
      co_return co_await stop_with(published.error().message);
  }
  mirror::VideoServerSession stream = std::move(*stream_);
  stream_.reset();
  if (auto stopped = co_await mirror::stop_scrcpy_server(std::move(stream)); !stopped)
    co_return fail(stopped.error().text());
  co_return Status{};
}

// The `read` bytes just read into the buffer; the units they complete carry the read's instant.
bool StreamingRun::assemble(std::size_t read, std::vector<CompletedUnit>& completed) {
  const auto returned = std::chrono::steady_clock::now();
  // `completed` gathers units over several reads, so only those added by this one may be stamped.
  // If the first read completed two units and the second one, the second call starts at index 2.
  const std::size_t before = completed.size();
  const bool dropped = assembler_.push(std::span(buffer_).first(read), completed);
  for (std::size_t i = before; i < completed.size(); ++i)
    completed[i].completed_by_read = returned;
  return dropped;
}

asio::awaitable<std::optional<Status>> StreamingRun::on_readable() {
  // The socket was just seen readable, so the bytes are usually there to take at once; nothing
  // taken (the stream's end, or a wake without data) is left to the waiting read to tell apart.
  auto read = mirror::try_read_scrcpy_socket(stream_->video_socket, buffer_);
  if (read && *read == 0)
    read = co_await mirror::read_scrcpy_socket(stream_->video_socket, buffer_);
  if (!read)
    co_return co_await stop_with(read.error().text());
  if (*read == 0)
    co_return co_await end_of_stream();
  std::vector<CompletedUnit> completed;
  bool dropped = assemble(*read, completed);
  // Takes everything already waiting, so that a burst is filtered as one batch. Zero bytes just
  // ends the draining; if it was the stream's end, the next readable wake finds it.
  for (;;) {
    auto more = mirror::try_read_scrcpy_socket(stream_->video_socket, buffer_);
    if (!more)
      co_return co_await stop_with(more.error().text());
    if (*more == 0)
      break;
    // The `|=` calls assemble even when `dropped` is already true; a short-circuiting `||` would
    // skip it and lose these bytes.
    dropped |= assemble(*more, completed);
  }
  // Raised before the filter runs, so a loss in one of the reads counts for the whole batch.
  if (dropped)
    awaiting_keyframe_ = true;
  for (auto& unit : select_publishable_units(std::move(completed), awaiting_keyframe_)) {
    auto published = co_await publish(std::move(unit), false);
    if (!published)
      co_return co_await stop_with(published.error().message);
    // Nobody listening is a normal end: the rest of the batch is discarded and the run succeeds,
    // whatever the stop answers.
    if (*published == Outcome::receivers_gone) {
      mirror::VideoServerSession stream = std::move(*stream_);
      stream_.reset();
      (void)co_await mirror::stop_scrcpy_server(std::move(stream));
      co_return Status{};
    }
  }
  co_return std::nullopt;
}

// The change signal carries no serial, so a wake may concern another phone; finding no directive
// for this one, the run simply goes on.
asio::awaitable<std::optional<Status>> StreamingRun::on_adaptation_change() {
  auto taken = adaptation_.take_directive(serial_);
  if (!taken)
    co_return co_await stop_with(taken.error().message);
  auto& directive = *taken;
  if (!directive)
    co_return std::nullopt;
  // The encoder cannot be switched inside a running stream. The run ends with a restart reason,
  // and the next run gets its encoder from current_encoder.
  if (auto* tried = std::get_if<directive::Try>(&*directive)) {
    log_try(runtime_, serial_, *tried);
    co_return co_await stop_with(std::string(kCandidateRestart));
  }
  if (auto* fallback = std::get_if<directive::Fallback>(&*directive)) {
    log_fallback(runtime_, serial_, *fallback);
    co_return co_await stop_with(std::string(kDefaultRestore));
  }
  // What remains is a request to rediscover. Without the claim this run must not discover; it puts
  // the directive it took back, or the request would be lost.
  auto claimed = adaptation_.claim_owner(serial_);
  if (!claimed)
    co_return co_await stop_with(claimed.error().message);
  if (!*claimed) {
    if (auto set = adaptation_.set_directive(serial_, directive::Rediscover{}); !set)
      co_return co_await stop_with(set.error().message);
    co_return std::nullopt;
  }
  // The loop reads nothing from the socket while these adb calls run.
  auto [identity, encoders] = co_await read_phone_encoders(runtime_, serial_);
  // The fallback is recorded and the present stream keeps running, whereas prepare_encoder ends
  // its run in the same case.
  if (!encoders) {
    if (auto fell = adaptation_.fall_back_to_default(serial_, cut_reason(encoders.error().text()));
        !fell)
      co_return co_await stop_with(fell.error().message);
    co_return std::nullopt;
  }
  if (auto found = adaptation_.discover(serial_, std::move(identity), std::move(*encoders)); !found)
    co_return co_await stop_with(found.error().message);
  co_return co_await stop_with(std::string(kCandidateSelected));
}

asio::awaitable<Status> StreamingRun::run(async::watch::Receiver<bool>& disconnected) {
  auto [relay, adaptation_changes] = async::watch::channel<std::uint64_t>(0);
  // Aborts the relay on every way out of this function, so no task is left waiting on the notify
  // after the run.
  const async::AbortOnDrop<void> relaying =
      async::spawn(async::Runtime::of(co_await asio::this_coro::executor),
                   relay_adaptation_changes(&adaptation_.adaptation_changed(), std::move(relay)));
  // Made once for the whole loop. That holds because each handler that empties stream_ also
  // returns a Status, so no later pass waits on a socket that was given up.
  async::ReadableSocket readable(stream_->video_socket);
  for (;;) {
    // Checked once per pass, so receivers that leave during a wait are noticed after the next
    // wake.
    if (sender_.receiver_count() == 0)
      co_return co_await end_of_stream();
    // The index follows the order of the select arguments: 0 socket, 1 disconnect, 2 adaptation, 3
    // deadline. The two calls must keep the first three in the same order for the switch to hold.
    std::size_t winner = 0;
    bool relay_ended = false;
    if (deadline_) {
      auto chosen = co_await async::select(readable, disconnected, adaptation_changes,
                                           async::sleep_until(*deadline_));
      winner = chosen.index();
      relay_ended = winner == 2 && !std::get<2>(chosen);
    } else {
      auto chosen = co_await async::select(readable, disconnected, adaptation_changes);
      winner = chosen.index();
      relay_ended = winner == 2 && !std::get<2>(chosen);
    }
    // The relay ends only when its runtime aborts every task, this one with it: its closed watch
    // would win every select from now on without a wait, where the abort would be seen.
    if (relay_ended)
      throw boost::system::system_error(asio::error::operation_aborted);
    std::optional<Status> ended;
    switch (winner) {
    case 0:
      ended = co_await on_readable();
      break;
    // The watch's value is not examined: whatever it delivers ends the run.
    case 1:
      ended = co_await stop_with(std::string(kTransportDisconnected));
      break;
    case 2:
      ended = co_await on_adaptation_change();
      break;
    // Only the deadline arrives here, and it exists only for a named encoder. The candidate is
    // rejected at once, and the run then ends with kFirstFrameTimeout, which is_adaptation_restart
    // recognises, so callers need not count it as another failure.
    default: {
      auto rejected =
          adaptation_.reject_candidate(serial_, encoder_.value_or(""), kFirstFrameTimeoutReason);
      ended = co_await stop_with(rejected ? std::string(kFirstFrameTimeout)
                                          : std::move(rejected.error().message));
      break;
    }
    }
    if (ended)
      co_return std::move(*ended);
  }
}

// Algorithm 1: what the adaptation wants before the start. An error ends the run unstarted.
asio::awaitable<Status> prepare_encoder(const HostRuntime& runtime,
                                        EncoderAdaptationCache& adaptation,
                                        const std::string& serial) {
  auto cached = adaptation.take_cached_entry(serial);
  if (!cached)
    co_return fail(cached.error());
  // A remembered encoder is applied only with the phone's present identity and encoder list at
  // hand; if the listing fails, the entry is invalidated instead.
  if (*cached) {
    auto [identity, encoders] = co_await read_phone_encoders(runtime, serial);
    const Status applied =
        encoders ? adaptation.apply_cached(serial, std::move(**cached), std::move(identity),
                                           std::move(*encoders))
                 : adaptation.invalidate_after_listing_failure(serial,
                                                               cut_reason(encoders.error().text()));
    if (!applied)
      co_return applied;
  }
  auto directive = adaptation.take_directive(serial);
  if (!directive)
    co_return fail(directive.error());
  if (!*directive)
    co_return Status{};
  // No restart is needed as in on_adaptation_change: nothing is streaming yet, and
  // run_capture_pipeline asks for the current encoder right after this.
  if (auto* tried = std::get_if<directive::Try>(&**directive)) {
    log_try(runtime, serial, *tried);
    co_return Status{};
  }
  if (auto* fallback = std::get_if<directive::Fallback>(&**directive)) {
    log_fallback(runtime, serial, *fallback);
    co_return Status{};
  }
  auto claimed = adaptation.claim_owner(serial);
  if (!claimed)
    co_return fail(claimed.error());
  // The request is put back for later, and this run starts with whatever encoder is current.
  if (!*claimed)
    co_return adaptation.set_directive(serial, directive::Rediscover{});
  auto [identity, encoders] = co_await read_phone_encoders(runtime, serial);
  if (!encoders) {
    if (auto fell = adaptation.fall_back_to_default(serial, cut_reason(encoders.error().text()));
        !fell)
      co_return fell;
    co_return fail(encoders.error().text());
  }
  if (auto found = adaptation.discover(serial, std::move(identity), std::move(*encoders)); !found)
    co_return found;
  // Clears any directive the discovery left behind. Its choice is used for this very start, so a
  // leftover directive would only make the new run restart.
  if (auto taken = adaptation.take_directive(serial); !taken)
    co_return fail(taken.error());
  co_return Status{};
}

} // namespace

// Compares whole strings, so a reason must reach this unchanged, without a prefix. A disconnect is
// not among the restarts.
bool is_adaptation_restart(std::string_view reason) {
  return reason == kCandidateRestart || reason == kDefaultRestore || reason == kCandidateSelected ||
         reason == kFirstFrameTimeout;
}

asio::awaitable<std::string> read_device_identity(adb::AdbTool adb, std::string serial) {
  const std::string volatile_identity = std::string(kVolatileIdentityPrefix) + serial;
  auto client = co_await adb::AdbClient::async_create(std::move(adb), kIdentityCommandLimit);
  if (!client)
    co_return volatile_identity;
  std::vector<std::string> pairs;
  // A property that fails, is blank or reads "unknown" is skipped, so one refused query does not
  // spoil the identity.
  for (const auto property : kIdentityProperties) {
    std::vector<std::string> args{"shell", "getprop", std::string(property)};
    auto value = co_await adb::run_adb_for_serial(*client, serial, std::move(args));
    if (!value)
      continue;
    const auto trimmed = text::trim(*value);
    if (trimmed.empty() || trimmed == "unknown")
      continue;
    pairs.push_back(std::string(property) + "=" + std::string(trimmed));
  }
  // With only ro.product.device=x answering, the result is the volatile form. With ro.serialno=A1
  // as well it is "ro.serialno=A1|ro.product.device=x".
  if (pairs.size() < 2)
    co_return volatile_identity;
  std::string identity;
  for (const auto& pair : pairs)
    identity += (identity.empty() ? "" : "|") + pair;
  co_return identity;
}

asio::awaitable<Status> run_capture_pipeline(HostRuntime runtime, std::string serial,
                                             VideoSender sender,
                                             std::shared_ptr<KeyframeCache> keyframe_cache,
                                             std::shared_ptr<BootstrapQueue> bootstrap_queue,
                                             async::watch::Receiver<bool> disconnected,
                                             std::shared_ptr<IdleForwarders> idle_forwarders) {
  auto found = adaptation_of(runtime);
  if (!found)
    co_return fail(found.error());
  EncoderAdaptationCache& adaptation = **found;
  if (auto prepared = co_await prepare_encoder(runtime, adaptation, serial); !prepared)
    co_return prepared;
  auto current = adaptation.current_encoder(serial);
  if (!current)
    co_return fail(current.error());
  std::optional<std::string> encoder = std::move(*current);

  // Awaited only once the encoder is settled, so the slow adb calls of prepare_encoder do not hold
  // up the gate. Both outcomes of the start must release the admission.
  auto admission = co_await admit_capture_start(runtime.capture_start_gate);
  auto started = co_await start_video_stream(runtime.context.push_locks(), runtime.adb,
                                             runtime.scrcpy_server_path,
                                             capture_config(runtime, serial, encoder));
  if (!started) {
    release_capture_start_gate_after_failure(admission);
    const auto text = started.error().text();
    // Only a named encoder can be rejected; a failed start with the default one just ends the run.
    if (encoder) {
      if (auto rejected = adaptation.reject_candidate(serial, *encoder, cut_reason(text));
          !rejected)
        co_return rejected;
    }
    co_return fail(text);
  }
  // Released as soon as the stream has started; holding on until the run ends would keep the gate
  // for the whole capture.
  release_capture_start_gate_after_success(admission);
  StreamingRun run(std::move(runtime), adaptation, std::move(serial), std::move(sender),
                   std::move(keyframe_cache), std::move(bootstrap_queue),
                   std::move(idle_forwarders), std::move(*started), std::move(encoder));
  co_return co_await run.run(disconnected);
}

} // namespace kavro::host
