/*
 * Judges a phone's video encoder by the frame rate measured while the phone is being operated, and
 * moves to other encoders when it is poor. observe() opens and closes the measuring windows,
 * record_frame() counts into them, and evaluate_window() turns the result into a phase change and
 * a directive that the capture side collects with take_directive(). discover() supplies the
 * candidates and advance() steps through them. Accepted choices enter a cache written to disk. The
 * cache and owner locks may be taken while the states lock is held, never the reverse, and waiters
 * are notified after the states lock is released.
 */
#include "host/capture/encoder_adaptation.hpp"

#include "core/text/utf8.hpp"
#include "host/capture/detail/control_activity.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace kavro::host {
namespace {

constexpr std::size_t kReasonCharacters = 200;
// A window below this rate is bad; exactly 4.0 still counts as good.
constexpr double kBadWindowFps = 4.0;
constexpr std::uint8_t kBadWindowsToDegrade = 3;
constexpr std::uint8_t kVerifyWindows = 2;
constexpr double kAcceptRatio = 1.5;
constexpr double kAcceptMargin = 2.0;
// The event that opens a window is counted in it, so a window needs at least one more before the
// event that closes it.
constexpr std::uint32_t kMinWindowEvents = 2;
constexpr auto kWindowLength = std::chrono::seconds(2);
// Keeps the frame rate division away from zero.
constexpr double kShortestWindowSeconds = 0.001;

constexpr std::string_view kNoViableCandidate = "no_viable_candidate";
constexpr std::string_view kVerificationFailed = "verification_failed";
constexpr std::string_view kNoClearImprovement = "no_clear_relative_improvement";
constexpr std::string_view kIdentityOrCapabilityChanged = "identity_or_capability_changed";
constexpr std::string_view kDefaultEncoderName = "default";

// Stays at the maximum instead of wrapping to 0, which would make a long run look like a new one.
template <class T> void saturating_increment(T& counter) {
  if (counter < std::numeric_limits<T>::max())
    ++counter;
}

bool is_volatile(std::string_view identity) {
  return identity.starts_with(kVolatileIdentityPrefix);
}

// Lower sorts first: hardware, then encoders with no kind or an unfamiliar one, then software.
int order_class(const mirror::VideoEncoderInfo& encoder) {
  if (encoder.kind == "hardware")
    return 0;
  if (encoder.kind == "software")
    return 2;
  return 1;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The candidates that discovery and the capture-start check both look at.
std::vector<mirror::VideoEncoderInfo> kept_candidates(std::vector<mirror::VideoEncoderInfo> list) {
  // Sorting comes before the cut, so a long list loses its software encoders first.
  auto ordered = order_encoder_candidates(std::move(list));
  if (ordered.size() > kMaxEncoderCandidates)
    ordered.resize(kMaxEncoderCandidates);
  return ordered;
}

// Turns a lock that cannot be taken into an ordinary failure with the given text, which the
// callers pass on.
template <class Lock> Result<typename Lock::Guard> take(Lock& lock, std::string_view poisoned) {
  auto guard = lock.lock();
  if (!guard)
    return fail(poisoned);
  return std::move(*guard);
}

} // namespace

// Only logged reasons are cut; a fallback directive carries the full text.
std::string cut_reason(std::string_view reason) {
  return std::string(text::truncate_to_scalars(reason, kReasonCharacters));
}

std::vector<mirror::VideoEncoderInfo>
order_encoder_candidates(std::vector<mirror::VideoEncoderInfo> encoders) {
  // A stable sort keeps the phone's own order within each class, so its first hardware encoder
  // stays the first candidate.
  std::stable_sort(encoders.begin(), encoders.end(),
                   [](const auto& a, const auto& b) { return order_class(a) < order_class(b); });
  return encoders;
}

// Sorting the parts makes the result independent of the order in which encoders are reported.
// After the version prefix, "b" without a kind and "a" of kind hardware give
// "a:hardware|b:unknown". A new server version changes the prefix, so older fingerprints no longer
// match.
std::string capability_fingerprint(const std::vector<mirror::VideoEncoderInfo>& encoders) {
  std::vector<std::string> parts;
  parts.reserve(encoders.size());
  for (const auto& encoder : encoders)
    parts.push_back(encoder.name + ":" + encoder.kind.value_or("unknown"));
  std::sort(parts.begin(), parts.end());
  std::string fingerprint = "scrcpy=" + std::string(kScrcpyVersion) + ";";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      fingerprint += "|";
    fingerprint += parts[i];
  }
  return fingerprint;
}

// The cache path has to be declared before the cache and the writer, because both are initialised
// from it. The writer's function holds its own copy of the path and so does not depend on this
// object.
EncoderAdaptationCache::EncoderAdaptationCache(const Clock& clock, shell::HostEventLog events,
                                               std::filesystem::path cache_path,
                                               boost::asio::any_io_executor pool,
                                               ControlActivity activity)
    : clock_(clock), events_(std::move(events)), activity_(std::move(activity)),
      cache_path_(std::move(cache_path)), cache_(load_encoder_cache(cache_path_)),
      cache_writer_([path = cache_path_](
                        const EncoderCacheFile& cache) { return save_encoder_cache(path, cache); },
                    std::move(pool)) {}

Result<Poisonable<EncoderAdaptationCache::States>::Guard> EncoderAdaptationCache::lock_states() {
  return take(states_, kStatePoisoned);
}

Result<Poisonable<EncoderCacheFile>::Guard> EncoderAdaptationCache::lock_cache() {
  return take(cache_, kCachePoisoned);
}

Result<Poisonable<std::optional<std::string>>::Guard> EncoderAdaptationCache::lock_owner() {
  return take(owner_, kOwnerPoisoned);
}

// Callers already hold the states lock; the owner lock is held only for this call.
Status EncoderAdaptationCache::clear_owner() {
  auto owner = lock_owner();
  if (!owner)
    return fail(owner.error());
  (*owner)->reset();
  return {};
}

void EncoderAdaptationCache::emit(std::string_view name, json::Value details) const {
  events_(name, details);
}

void EncoderAdaptationCache::save_cache(const EncoderCacheFile& cache) {
  // Callers hold the cache lock while they submit, so writes are queued in the order in which the
  // cache changed.
  fs::PendingWrite write = cache_writer_.submit(cache);
  std::lock_guard lock(last_write_mutex_);
  last_write_ = std::move(write);
}

std::optional<fs::PendingWrite> EncoderAdaptationCache::last_cache_write() {
  std::lock_guard lock(last_write_mutex_);
  // Empty until a first save has been submitted.
  return last_write_;
}

// Drops the cached choice of this phone's identity; the caller holds the states lock and changes
// the state itself. Without a known identity, or with no entry for it, nothing is saved or logged.
Status EncoderAdaptationCache::invalidate(EncoderAdaptationState& state, std::string_view serial,
                                          std::string_view reason) {
  if (!state.identity)
    return {};
  auto cache = lock_cache();
  if (!cache)
    return fail(cache.error());
  const auto removed = std::erase_if((*cache)->entries, [&](const EncoderCacheEntry& entry) {
    return entry.identity == *state.identity;
  });
  if (removed == 0)
    return {};
  save_cache(**cache);
  emit(
      "ENCODER_ADAPT_CACHE_INVALIDATE",
      {{"adbSerial", serial}, {"deviceIdentity", *state.identity}, {"reason", cut_reason(reason)}});
  return {};
}

// Moves to the next candidate not tried yet, or asks for the default encoder when none is left.
// The caller holds the states lock.
void EncoderAdaptationCache::advance(EncoderAdaptationState& state, std::string_view reason) {
  while (state.next_candidate < state.candidates.size()) {
    const auto& candidate = state.candidates[state.next_candidate++];
    // Names already tried are passed over, duplicates in the list included. discover() restarts
    // the position but leaves this set alone, so a new discovery does not repeat an encoder that
    // was tried before.
    if (!state.tried.insert(candidate.name).second)
      continue;
    state.encoder = candidate.name;
    // All measurements restart, so frames and events seen under the previous encoder do not count
    // for this one.
    state.verify_fps_sum = 0;
    state.first_frame_logged = false;
    state.verify_windows = 0;
    state.window_start.reset();
    state.active_events = 0;
    state.frames = 0;
    state.phase = AdaptationPhase::Verifying;
    state.directive = directive::Try{candidate.name};
    return;
  }
  state.encoder.reset();
  // The fallback stays pending until record_frame() sees a frame with no encoder chosen.
  state.phase = AdaptationPhase::FallbackPending;
  state.window_start.reset();
  state.active_events = 0;
  state.frames = 0;
  state.directive = directive::Fallback{std::string(reason)};
}

// Rests on the default encoder for a fixed time, during which observe() measures nothing, and
// frees the owner so that another phone can claim it.
Status EncoderAdaptationCache::hold_default(EncoderAdaptationState& state) {
  state.encoder.reset();
  state.phase = AdaptationPhase::DefaultHeld;
  state.hold_until = clock_.now_monotonic() + kDefaultEncoderHold;
  state.directive.reset();
  return clear_owner();
}

Status EncoderAdaptationCache::accept(EncoderAdaptationState& state, std::string_view serial,
                                      double average) {
  state.phase = AdaptationPhase::Accepted;
  state.directive.reset();
  if (auto cleared = clear_owner(); !cleared)
    return cleared;
  // The choice already stands in the state at this point; the rest only decides whether it is
  // remembered.
  emit("ENCODER_ADAPT_ACCEPT", {{"adbSerial", serial},
                                {"encoder", text_or_null(state.encoder)},
                                {"baselineFps", state.baseline_fps},
                                {"candidateFps", average}});
  // A volatile identity cannot be relied on to name the same phone again, so such a choice lasts
  // only as long as the state.
  if (!state.identity || !state.fingerprint || !state.encoder || is_volatile(*state.identity))
    return {};
  auto cache = lock_cache();
  if (!cache)
    return fail(cache.error());
  // Removing the old entry first keeps one entry for each identity.
  std::erase_if((*cache)->entries,
                [&](const EncoderCacheEntry& entry) { return entry.identity == *state.identity; });
  (*cache)->entries.push_back({*state.identity, std::string(serial), *state.encoder,
                               *state.fingerprint, std::string(kScrcpyVersion)});
  save_cache(**cache);
  return {};
}

// Judges one closed window. The caller holds the states lock, has already reset the counters, and
// notifies waiters itself when notify is set.
Status EncoderAdaptationCache::evaluate_window(EncoderAdaptationState& state,
                                               std::string_view serial, std::uint32_t events,
                                               std::uint32_t frames, MonotonicTime::duration length,
                                               bool& notify) {
  // Too few events say little about the encoder; the window is dropped and neither helps nor harms
  // the current run.
  if (events < kMinWindowEvents)
    return {};
  const double elapsed =
      std::max(std::chrono::duration<double>(length).count(), kShortestWindowSeconds);
  // The real window length is used, not the nominal two seconds: 5 frames in 2.5 seconds are 2.0
  // frames per second, a bad window.
  const double fps = frames / elapsed;
  if (state.phase == AdaptationPhase::Observing) {
    emit("ENCODER_ADAPT_OBSERVE", {{"adbSerial", serial},
                                   {"activeEvents", events},
                                   {"frames", frames},
                                   {"elapsedMs", static_cast<std::uint64_t>(elapsed * 1000)},
                                   {"fps", fps}});
    // One good window clears the run and its sum, so earlier bad windows do not weigh on a later
    // baseline.
    if (fps >= kBadWindowFps) {
      state.bad_windows = 0;
      state.degraded_windows = 0;
      state.degraded_fps_sum = 0;
      return {};
    }
    saturating_increment(state.bad_windows);
    saturating_increment(state.degraded_windows);
    state.degraded_fps_sum += fps;
    if (state.bad_windows >= kBadWindowsToDegrade) {
      // The baseline is the mean of the bad windows since the last reset: 2.0, 3.0 and 1.0 give
      // 6.0 / 3 = 2.0. Candidates are measured against it later.
      state.baseline_fps = state.degraded_fps_sum / state.degraded_windows;
      // In this phase further windows are ignored, so the request below is not raised again while
      // discovery is under way.
      state.phase = AdaptationPhase::Degraded;
      state.directive = directive::Rediscover{};
      emit("ENCODER_ADAPT_DEGRADED", {{"adbSerial", serial},
                                      {"badWindows", state.bad_windows},
                                      {"baselineFps", state.baseline_fps}});
      notify = true;
    }
    return {};
  }
  // In the remaining phases a window is closed but has no effect.
  if (state.phase != AdaptationPhase::Verifying)
    return {};
  state.verify_fps_sum += fps;
  saturating_increment(state.verify_windows);
  emit("ENCODER_ADAPT_VERIFY", {{"adbSerial", serial},
                                {"encoder", text_or_null(state.encoder)},
                                {"windowFps", fps},
                                {"baselineFps", state.baseline_fps},
                                {"verifyWindow", state.verify_windows}});
  if (state.verify_windows < kVerifyWindows)
    return {};
  const double average = state.verify_fps_sum / state.verify_windows;
  // Acceptance and rejection both change what waiters look at, so the flag is set before the two
  // part.
  notify = true;
  // Both tests must hold. With a baseline of 3.0 they ask for 4.5 and 5.0, so 5.0 decides; the
  // margin is the stricter one for baselines below 4.0, and it keeps a tiny gain over a baseline
  // near zero from passing.
  if (average >= kAcceptRatio * state.baseline_fps && average >= state.baseline_fps + kAcceptMargin)
    return accept(state, serial, average);
  emit("ENCODER_ADAPT_REJECT", {{"adbSerial", serial},
                                {"encoder", text_or_null(state.encoder)},
                                {"baselineFps", state.baseline_fps},
                                {"candidateFps", average},
                                {"reason", kNoClearImprovement}});
  advance(state, kVerificationFailed);
  return {};
}

Status EncoderAdaptationCache::observe(std::string_view serial) {
  // Sent before any check, so listeners hear of activity even on a phone that is reserved or held.
  activity_.send(std::string(serial));
  const auto now = clock_.now_monotonic();
  bool notify = false;
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    // The first event of an unknown phone creates its state.
    auto& state = (**states)[std::string(serial)];
    if (state.phase == AdaptationPhase::Reserved)
      return {};
    // While the hold lasts, events neither open a window nor count.
    if (state.hold_until && now < *state.hold_until)
      return {};
    // The first event after the hold resumes measuring and already opens a window below.
    if (state.phase == AdaptationPhase::DefaultHeld) {
      state.phase = AdaptationPhase::Observing;
      state.hold_until.reset();
    }
    if (!state.window_start) {
      state.window_start = now;
    } else if (now - *state.window_start >= kWindowLength) {
      const auto length = now - *state.window_start;
      // Counters and start are cleared before judging, so each return path of evaluate_window()
      // leaves a fresh window behind.
      const auto events = std::exchange(state.active_events, 0);
      const auto frames = std::exchange(state.frames, 0);
      state.window_start.reset();
      if (auto evaluated = evaluate_window(state, serial, events, frames, length, notify);
          !evaluated)
        return evaluated;
    }
    if (!state.window_start)
      state.window_start = now;
    saturating_increment(state.active_events);
  }
  // Done outside the lock, so a woken waiter can take the states lock at once.
  if (notify)
    changed_.notify_waiters();
  return {};
}

Status EncoderAdaptationCache::record_frame(std::string_view serial) {
  bool notify = false;
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    auto& state = (**states)[std::string(serial)];
    if (state.phase == AdaptationPhase::Reserved)
      return {};
    // advance() and apply_cached() clear the flag, so this is logged once for each encoder put to
    // use.
    if (state.encoder && !state.first_frame_logged) {
      state.first_frame_logged = true;
      emit("ENCODER_ADAPT_FIRST_FRAME", {{"adbSerial", serial}, {"encoder", *state.encoder}});
    }
    // With the fallback pending and no encoder chosen, this frame is taken as the default
    // encoder's first, which confirms the fallback and starts the hold.
    if (state.phase == AdaptationPhase::FallbackPending && !state.encoder) {
      if (auto held = hold_default(state); !held)
        return held;
      notify = true;
      emit("ENCODER_ADAPT_FALLBACK", {{"adbSerial", serial},
                                      {"encoder", kDefaultEncoderName},
                                      {"defaultFirstFrameConfirmed", true}});
    }
    // Frames outside a window are not counted; a picture that changes while nobody operates the
    // phone says nothing here.
    if (state.window_start)
      saturating_increment(state.frames);
  }
  if (notify)
    changed_.notify_waiters();
  return {};
}

Result<std::optional<EncoderCacheEntry>>
EncoderAdaptationCache::take_cached_entry(std::string_view serial) {
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    auto& state = (**states)[std::string(serial)];
    if (state.cache_consulted || state.phase == AdaptationPhase::Reserved)
      return std::nullopt;
    // Set before the search, so a miss is not looked up again until forget() drops the state.
    state.cache_consulted = true;
  }
  auto cache = lock_cache();
  if (!cache)
    return fail(cache.error());
  for (const auto& entry : (*cache)->entries) {
    // The serial is only a first hint of which phone this is; apply_cached() compares identity and
    // encoders before the entry is used.
    if (entry.last_serial == serial && entry.scrcpy_version == kScrcpyVersion)
      return entry;
  }
  return std::nullopt;
}

Status EncoderAdaptationCache::apply_cached(std::string_view serial, EncoderCacheEntry entry,
                                            std::string identity,
                                            std::vector<mirror::VideoEncoderInfo> encoders) {
  // The check looks at the list as discovery keeps it, so that an entry stored for a phone with
  // more than 8 encoders still matches the fingerprint it was stored with.
  const auto kept = kept_candidates(std::move(encoders));
  auto fingerprint = capability_fingerprint(kept);
  const bool listed = std::any_of(
      kept.begin(), kept.end(), [&](const auto& encoder) { return encoder.name == entry.encoder; });
  // Identity, encoder list and the listed name must all agree, and a volatile identity rules the
  // entry out whatever it says.
  const bool valid = !is_volatile(identity) && identity == entry.identity &&
                     fingerprint == entry.capability_fingerprint && listed;
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  auto& state = (**states)[std::string(serial)];
  // Stored before the check result is used, because invalidate() removes entries by the identity
  // in the state.
  state.identity = identity;
  state.fingerprint = std::move(fingerprint);
  if (valid) {
    state.encoder = entry.encoder;
    // A valid entry skips verification and sets no directive; the capture start learns the encoder
    // from current_encoder(). If that encoder fails later, report_capture_failure() drops the
    // entry.
    state.phase = AdaptationPhase::Accepted;
    state.first_frame_logged = false;
    emit("ENCODER_ADAPT_CACHE_HIT",
         {{"adbSerial", serial}, {"deviceIdentity", identity}, {"encoder", entry.encoder}});
    return {};
  }
  if (auto invalidated = invalidate(state, serial, kIdentityOrCapabilityChanged); !invalidated)
    return invalidated;
  state.encoder.reset();
  state.phase = AdaptationPhase::Observing;
  return {};
}

// Without a listing the cached choice cannot be checked, so it is given up and the phone is
// observed on its default encoder. If the identity is still unknown, the cache stays as it is.
Status EncoderAdaptationCache::invalidate_after_listing_failure(std::string_view serial,
                                                                std::string_view reason) {
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  auto& state = (**states)[std::string(serial)];
  if (auto invalidated = invalidate(state, serial, reason); !invalidated)
    return invalidated;
  state.encoder.reset();
  state.phase = AdaptationPhase::Observing;
  return {};
}

Result<std::optional<EncoderDirective>>
EncoderAdaptationCache::take_directive(std::string_view serial) {
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  const auto found = (*states)->find(std::string(serial));
  if (found == (*states)->end())
    return std::nullopt;
  // Taking clears the directive, so each one is acted on once; an unknown phone gets none and no
  // state is created for it.
  return std::exchange(found->second.directive, std::nullopt);
}

// Replaces a directive not collected yet and leaves the phase as it is.
Status EncoderAdaptationCache::set_directive(std::string_view serial, EncoderDirective directive) {
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  (**states)[std::string(serial)].directive = std::move(directive);
  return {};
}

Result<bool> EncoderAdaptationCache::claim_owner(std::string_view serial) {
  auto owner = lock_owner();
  if (!owner)
    return fail(owner.error());
  std::optional<std::string>& holder = **owner;
  // A phone that already holds the slot may claim it again; another phone is refused until
  // accept(), hold_default() or forget() frees it.
  if (holder && *holder != serial)
    return false;
  holder = std::string(serial);
  return true;
}

Status EncoderAdaptationCache::discover(std::string_view serial, std::string identity,
                                        std::vector<mirror::VideoEncoderInfo> encoders) {
  auto kept = kept_candidates(std::move(encoders));
  auto fingerprint = capability_fingerprint(kept);
  // The match is copied out and the cache lock released before the states lock is taken. Other
  // methods lock the cache while holding the states, so holding both here in the opposite order
  // could deadlock.
  std::optional<EncoderCacheEntry> hint;
  if (!is_volatile(identity)) {
    auto cache = lock_cache();
    if (!cache)
      return fail(cache.error());
    for (const auto& entry : (*cache)->entries) {
      if (entry.identity == identity && entry.capability_fingerprint == fingerprint &&
          entry.scrcpy_version == kScrcpyVersion) {
        hint = entry;
        break;
      }
    }
  }
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  auto& state = (**states)[std::string(serial)];
  state.identity = identity;
  state.fingerprint = fingerprint;
  state.candidates = std::move(kept);
  if (hint) {
    auto& candidates = state.candidates;
    const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& encoder) {
      return encoder.name == hint->encoder;
    });
    if (found != candidates.end()) {
      // Moves the remembered encoder to the front and keeps the order of the others: with A, B, C
      // and a hint of C the list becomes C, A, B. It is still verified like any candidate.
      std::rotate(candidates.begin(), found, found + 1);
      emit("ENCODER_ADAPT_CACHE_HIT",
           {{"adbSerial", serial}, {"deviceIdentity", identity}, {"encoder", hint->encoder}});
    }
  }
  emit("ENCODER_ADAPT_DISCOVER", {{"adbSerial", serial},
                                  {"deviceIdentity", identity},
                                  {"candidateCount", state.candidates.size()},
                                  {"capabilityFingerprint", fingerprint}});
  state.next_candidate = 0;
  // Starts the first try at once; an empty list, or one whose names were all tried before, leads
  // straight to the fallback.
  advance(state, kNoViableCandidate);
  return {};
}

// Empty both for an unknown phone and for one that runs its default encoder.
Result<std::optional<std::string>>
EncoderAdaptationCache::current_encoder(std::string_view serial) {
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  const auto found = (*states)->find(std::string(serial));
  if (found == (*states)->end())
    return std::nullopt;
  return found->second.encoder;
}

Status EncoderAdaptationCache::reject_candidate(std::string_view serial, std::string_view encoder,
                                                std::string_view reason) {
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    auto& state = (**states)[std::string(serial)];
    // A late report about an encoder that has already been replaced must not reject its successor.
    if (state.encoder != encoder)
      return {};
    if (auto invalidated = invalidate(state, serial, reason); !invalidated)
      return invalidated;
    emit("ENCODER_ADAPT_REJECT",
         {{"adbSerial", serial}, {"encoder", encoder}, {"reason", cut_reason(reason)}});
    // The given reason reaches the fallback directive when no candidate is left.
    advance(state, reason);
  }
  changed_.notify_waiters();
  return {};
}

Status EncoderAdaptationCache::report_capture_failure(std::string_view serial,
                                                      std::string_view reason) {
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    const auto found = (*states)->find(std::string(serial));
    if (found == (*states)->end())
      return {};
    auto& state = found->second;
    // The default encoder has nothing to reject. While a directive still waits to be taken, the
    // failure is ignored too, so it cannot use up a candidate that was never started.
    if (!state.encoder || state.directive)
      return {};
    if (state.phase == AdaptationPhase::Verifying) {
      emit("ENCODER_ADAPT_REJECT",
           {{"adbSerial", serial}, {"encoder", *state.encoder}, {"reason", cut_reason(reason)}});
      advance(state, reason);
    } else if (state.phase == AdaptationPhase::Accepted) {
      // An accepted encoder that fails loses its cache entry and goes to the default directly; no
      // other candidates are tried here.
      if (auto invalidated = invalidate(state, serial, reason); !invalidated)
        return invalidated;
      state.encoder.reset();
      state.phase = AdaptationPhase::FallbackPending;
      state.directive = directive::Fallback{std::string(reason)};
    } else {
      return {};
    }
  }
  changed_.notify_waiters();
  return {};
}

// Settles on the default encoder right away, without waiting for a frame as the pending fallback
// does.
Status EncoderAdaptationCache::fall_back_to_default(std::string_view serial,
                                                    std::string_view reason) {
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    auto& state = (**states)[std::string(serial)];
    if (auto held = hold_default(state); !held)
      return held;
    emit("ENCODER_ADAPT_FALLBACK", {{"adbSerial", serial},
                                    {"encoder", kDefaultEncoderName},
                                    {"reason", cut_reason(reason)},
                                    {"captureRestarted", false}});
  }
  changed_.notify_waiters();
  return {};
}

Status EncoderAdaptationCache::forget(std::string_view serial) {
  {
    auto states = lock_states();
    if (!states)
      return fail(states.error());
    (*states)->erase(std::string(serial));
  }
  // The states lock is already released here; the owner is cleared only if this phone holds it,
  // and waiters are woken only then, since the slot is what they can now claim.
  bool released = false;
  {
    auto owner = lock_owner();
    if (!owner)
      return fail(owner.error());
    std::optional<std::string>& holder = **owner;
    if (holder && *holder == serial) {
      holder.reset();
      released = true;
    }
  }
  if (released)
    changed_.notify_waiters();
  return {};
}

Status EncoderAdaptationCache::reserve_for_experiment(std::string_view serial) {
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  auto& state = (**states)[std::string(serial)];
  // In this phase observe() and record_frame() return before they measure anything, and
  // take_cached_entry() yields nothing, so the experiment's own streams do not influence the
  // adaptation.
  state.phase = AdaptationPhase::Reserved;
  state.directive.reset();
  return {};
}

Result<std::optional<EncoderAdaptationState>>
EncoderAdaptationCache::state(std::string_view serial) {
  auto states = lock_states();
  if (!states)
    return fail(states.error());
  const auto found = (*states)->find(std::string(serial));
  if (found == (*states)->end())
    return std::nullopt;
  // A copy made under the lock; later changes do not show in it.
  return found->second;
}

Result<EncoderCacheFile> EncoderAdaptationCache::cache() {
  auto cache = lock_cache();
  if (!cache)
    return fail(cache.error());
  return **cache;
}

AdaptationMaker endpoint_encoder_adaptation(const Clock& clock, shell::HostEventLog events,
                                            boost::asio::any_io_executor pool) {
  // The clock is captured by reference and must outlive the maker. The event log and the pool are
  // copied for each cache, so the maker can be called more than once.
  return [&clock, events = std::move(events), pool = std::move(pool)](
             const ControlActivity& activity, const Result<std::filesystem::path>& endpoint_root)
             -> Result<std::shared_ptr<EncoderAdaptationCache>> {
    auto path = encoder_cache_path(endpoint_root);
    // Without a cache path no adaptation is created, and the caller gets the path's error.
    if (!path)
      return fail(std::move(path.error()));
    return std::make_shared<EncoderAdaptationCache>(clock, events, std::move(*path), pool,
                                                    activity);
  };
}

} // namespace kavro::host
