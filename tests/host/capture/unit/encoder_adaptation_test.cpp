// The encoder adaptation of one or two phones, driven by control events and frames on a test
// clock.
#include "host/capture/detail/control_activity.hpp"
#include "host/capture/encoder_adaptation.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/unwritable_folder.hpp"

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;
using kavro::testing::RecordedEvents;
using mirror::VideoEncoderInfo;

// The phone that helpers act on when a test passes no serial.
constexpr std::string_view kSerial = "emulator-5554";
// It has no "volatile:" prefix, so an encoder accepted under this identity is written to the cache
// file.
constexpr std::string_view kIdentity = "ro.serialno=A1|ro.product.device=sim";

// The software encoder is listed first on purpose: when the hardware one is tried first, the order
// came from sorting and not from the listing.
const std::vector<VideoEncoderInfo> kTwoEncoders{{"OMX.google.h264.encoder", "software"},
                                                 {"c2.qti.avc.encoder", "hardware"}};

// The tests drive one cache object through its phases: observe() and record_frame() fill windows
// on the manual clock, bad windows lead to a Rediscover directive, discover() picks candidates,
// and further windows accept or reject them. Results are read from the phase, the directives, the
// recorded events and the cache file. The clock, the events, the runtime and the activity are
// declared before the cache object that is built from them, so they are destroyed after it.
class encoder_adaptation : public ::testing::Test {
protected:
  kavro::testing::TempFolder folder;
  // Built from the folder, so it must be declared after it. The "host" folder does not exist yet;
  // the first save has to create it.
  std::filesystem::path cache_path = folder.path() / "host" / "encoder-adaptation-v1.json";
  // Time moves only through advance(), which gives windows exact lengths and makes the frame rates
  // exact numbers.
  ManualClock clock;
  RecordedEvents events;
  // The blocking executor of this runtime is handed to the cache object, and cache_written()
  // blocks on the same runtime until a save has ended.
  async::Runtime runtime{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  ControlActivity activity;
  // Made in the constructor's body: make() looks at it, which its own initializer cannot.
  std::unique_ptr<EncoderAdaptationCache> adaptation;

  encoder_adaptation() { adaptation = make(); }

  // A later run of the program: it starts once the earlier one's cache file is written.
  std::unique_ptr<EncoderAdaptationCache> make() {
    // The pointer is null on the first call, from the constructor. Later calls wait for the old
    // object's save, because a new object that read the file earlier could miss the entry. The
    // outcome is dropped, since only the end of the write matters here.
    if (adaptation)
      static_cast<void>(cache_written());
    // The new object is complete before the caller's assignment destroys the old one, so both
    // exist for a moment.
    return std::make_unique<EncoderAdaptationCache>(clock, events.sink(), cache_path,
                                                    runtime.blocking_executor(), activity);
  }

  // The outcome of the last cache save handed to the writer, once it has ended.
  Status cache_written() {
    // A run that has saved nothing has no write to wait for, so a default Status is returned at
    // once.
    const auto write = adaptation->last_cache_write();
    if (!write)
      return {};
    // Blocks the test thread until the write ends; without it a check of the file would race with
    // the writer.
    return async::testing::block_on(runtime, write->written());
  }
  // The file as the last save left it.
  EncoderCacheFile saved_cache() {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(cache_written());
    return load_encoder_cache(cache_path);
  }

  // One 2 s window with `frames` frames and two control events, closed by the event that opens
  // the next window. The first call also opens the first window.
  void window(std::uint32_t frames, std::string_view serial = kSerial,
              std::chrono::milliseconds length = 2000ms) {
    // The outer result reports a lock error; the inner optional is empty for a phone that has no
    // state yet.
    const auto state = adaptation->state(serial).value();
    // Later calls skip this event, since the closing event of the previous window has already
    // opened this one. An extra event here would make the count three.
    if (!state || !state->window_start)
      adaptation->observe(serial);
    // With the remainder used below, the two halves add up to exactly `length`, also for an odd
    // number of milliseconds.
    clock.advance(length / 2);
    // The second control event. Together with the opening one it makes the two that a window needs
    // to be evaluated.
    adaptation->observe(serial);
    for (std::uint32_t i = 0; i < frames; ++i)
      adaptation->record_frame(serial);
    clock.advance(length - length / 2);
    // Closes the window at its full length and is counted in the next one. For window(4), the rate
    // is 4 frames / 2 s = 2.0 fps.
    adaptation->observe(serial);
  }

  // The phone must already have a state, for example from an observe(), because the optional is
  // dereferenced without a test.
  AdaptationPhase phase(std::string_view serial = kSerial) {
    return adaptation->state(serial).value()->phase;
  }

  // Three windows of 2 fps, then discovery over `encoders`.
  void degrade_and_discover(const std::vector<VideoEncoderInfo>& encoders) {
    // Each window is 4 / 2 s = 2.0 fps, below the 4.0 fps limit, so the third in a row degrades
    // the phone.
    for (int i = 0; i < 3; ++i)
      window(4);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(phase(), AdaptationPhase::Degraded);
    // Taking the directive also removes it, so that the next one a test takes is the one
    // discover() leaves behind.
    ASSERT_EQ(adaptation->take_directive(kSerial), EncoderDirective(directive::Rediscover{}));
    // Discovery belongs to one phone at a time. The claim stays until acceptance, fallback or
    // forget(), which several tests check by claiming for "other".
    ASSERT_TRUE(adaptation->claim_owner(kSerial).value());
    adaptation->discover(kSerial, std::string(kIdentity), encoders);
  }
};

// The limit is 4.0 fps and a window exactly at it is good. The 3.5 fps window before the good one
// must not count towards the three, or the phone would already be degraded after the window with 2
// frames.
TEST_F(encoder_adaptation, three_bad_windows_in_a_row_degrade_the_phone) {
  window(7); // 3.5 fps
  window(8); // 4.0 fps: good, the run starts again
  window(6);
  window(2);
  EXPECT_EQ(phase(), AdaptationPhase::Observing);
  window(4);
  EXPECT_EQ(phase(), AdaptationPhase::Degraded);
  const auto degraded = events.last("ENCODER_ADAPT_DEGRADED");
  EXPECT_EQ(degraded["badWindows"], 3);
  // The baseline is the mean of the three windows in the current run, 3.0, 1.0 and 2.0 fps, which
  // is 2.0; the earlier 3.5 and 4.0 are left out.
  EXPECT_DOUBLE_EQ(degraded["baselineFps"].get<double>(), (3.0 + 1.0 + 2.0) / 3);
  EXPECT_EQ(adaptation->take_directive(kSerial), EncoderDirective(directive::Rediscover{}));
  // A directive is handed out once, so a second take finds nothing.
  EXPECT_EQ(adaptation->take_directive(kSerial), std::nullopt);
  const auto observed = events.last("ENCODER_ADAPT_OBSERVE");
  // Only the opening and the middle event count; the closing one belongs to the next window.
  EXPECT_EQ(observed["activeEvents"], 2);
  EXPECT_EQ(observed["frames"], 4);
  EXPECT_EQ(observed["elapsedMs"], 2000);
}

TEST_F(encoder_adaptation, a_window_with_one_control_event_is_not_evaluated) {
  adaptation->observe(kSerial);
  // Longer than the 2 s window, so the length alone cannot be the reason that nothing is
  // evaluated.
  clock.advance(2500ms);
  adaptation->observe(kSerial);
  // last() compares equal to null when no event of that name was recorded, so this says that no
  // evaluation took place.
  EXPECT_EQ(events.last("ENCODER_ADAPT_OBSERVE"), nullptr);
  // The event that closed it opened the next one and counts in it.
  EXPECT_EQ(adaptation->state(kSerial).value()->active_events, 1u);
}

// The listing holds 7 plain, 3 hardware and 2 software encoders. Sorting and cutting to eight
// leaves the 3 hardware ones and plain.0 to plain.4; plain.5, plain.6 and both software ones drop
// out.
TEST_F(encoder_adaptation, discovery_orders_keeps_eight_and_tries_the_first) {
  std::vector<VideoEncoderInfo> twelve;
  for (int i = 0; i < 7; ++i)
    twelve.push_back({"plain." + std::to_string(i), std::nullopt});
  // Placed between plain encoders, so that the listing itself is not already in the expected
  // order.
  twelve.insert(twelve.begin() + 2, {"hw.a", "hardware"});
  twelve.push_back({"sw.a", "software"});
  twelve.push_back({"hw.b", "hardware"});
  twelve.push_back({"sw.b", "software"});
  twelve.push_back({"hw.c", "hardware"});
  degrade_and_discover(twelve);
  const auto state = adaptation->state(kSerial).value();
  std::vector<std::string> names;
  for (const auto& candidate : state->candidates)
    names.push_back(candidate.name);
  EXPECT_EQ(names, (std::vector<std::string>{"hw.a", "hw.b", "hw.c", "plain.0", "plain.1",
                                             "plain.2", "plain.3", "plain.4"}));
  const auto discovered = events.last("ENCODER_ADAPT_DISCOVER");
  EXPECT_EQ(discovered["candidateCount"], 8);
  // The fingerprint covers the eight kept candidates, not all twelve, and writes "unknown" where
  // the phone gave no capability.
  EXPECT_EQ(discovered["capabilityFingerprint"],
            "scrcpy=3.3.4;hw.a:hardware|hw.b:hardware|hw.c:hardware|plain.0:unknown|"
            "plain.1:unknown|plain.2:unknown|plain.3:unknown|plain.4:unknown");
  EXPECT_EQ(adaptation->take_directive(kSerial), EncoderDirective(directive::Try{"hw.a"}));
  EXPECT_EQ(phase(), AdaptationPhase::Verifying);
}

// An empty listing leaves no candidate to try: the fingerprint is the version part alone, and the
// waiting directive is a Fallback instead of a Try.
TEST_F(encoder_adaptation, no_encoder_listed_gives_up_at_once) {
  degrade_and_discover({});
  EXPECT_EQ(events.last("ENCODER_ADAPT_DISCOVER")["capabilityFingerprint"], "scrcpy=3.3.4;");
  EXPECT_EQ(phase(), AdaptationPhase::FallbackPending);
  EXPECT_EQ(adaptation->take_directive(kSerial),
            EncoderDirective(directive::Fallback{"no_viable_candidate"}));
}

// The mean rate of the two candidate windows must reach both twice the baseline and the baseline
// plus 2 fps. From 2.0 both bounds are 4.0, and 7 and 9 frames give 16 / 4 s = 4.0. From 1.0 the
// mean 2.5 passes the first bound but misses 3.0. From 3.0 the mean 6.5 passes 6.0 and 5.0.
TEST_F(encoder_adaptation, verification_accepts_only_a_clear_improvement) {
  struct Case {
    std::uint32_t baseline_frames; // per 2 s window
    // Frames in the two windows measured with the candidate encoder.
    std::uint32_t first, second;
    bool accepted;
  };
  const std::vector<Case> cases{
      {4, 7, 9, true},   // 2.0 -> 4.0: at both bounds
      {4, 7, 8, false},  // 2.0 -> 3.75
      {2, 5, 5, false},  // 1.0 -> 2.5: not 1.0 + 2
      {6, 12, 14, true}, // 3.0 -> 6.5
  };
  for (const auto& c : cases) {
    // A fresh object per case, so that phases, bad windows and the owner slot do not carry over.
    // An entry saved by an accepted case has no effect, because the cache is not asked for it
    // here.
    adaptation = make();
    events.clear();
    for (int i = 0; i < 3; ++i)
      window(c.baseline_frames);
    ASSERT_TRUE(adaptation->claim_owner(kSerial).value());
    adaptation->discover(kSerial, std::string(kIdentity), kTwoEncoders);
    // The hardware encoder is current although it is listed second.
    EXPECT_EQ(adaptation->current_encoder(kSerial), "c2.qti.avc.encoder");
    window(c.first);
    window(c.second);
    if (c.accepted) {
      EXPECT_EQ(phase(), AdaptationPhase::Accepted);
      EXPECT_EQ(events.last("ENCODER_ADAPT_ACCEPT")["encoder"], "c2.qti.avc.encoder");
      // The owner slot is free again.
      EXPECT_TRUE(adaptation->claim_owner("other").value());
    } else {
      EXPECT_EQ(events.last("ENCODER_ADAPT_REJECT")["reason"], "no_clear_relative_improvement");
      // A rejection moves on to the next candidate, and the phone keeps the owner slot while there
      // is one left to verify.
      EXPECT_EQ(adaptation->current_encoder(kSerial), "OMX.google.h264.encoder");
      EXPECT_FALSE(adaptation->claim_owner("other").value());
    }
  }
}

// Two windows of 7 and 9 frames average 4.0 fps against a baseline of 2.0, just enough for
// acceptance. The other tests use the same pair to reach it.
TEST_F(encoder_adaptation, acceptance_is_cached_and_applied_at_a_later_start) {
  degrade_and_discover(kTwoEncoders);
  window(7);
  window(9);
  ASSERT_EQ(phase(), AdaptationPhase::Accepted);
  // The fingerprint lists encoders by name in byte order, where "O" comes before "c", while the
  // candidates are tried hardware first.
  const EncoderCacheEntry stored{std::string(kIdentity), std::string(kSerial), "c2.qti.avc.encoder",
                                 "scrcpy=3.3.4;OMX.google.h264.encoder:software|"
                                 "c2.qti.avc.encoder:hardware",
                                 "3.3.4"};
  EXPECT_EQ(saved_cache(), (EncoderCacheFile{1, {stored}}));

  // A later run of the program.
  adaptation = make();
  events.clear();
  auto entry = adaptation->take_cached_entry(kSerial).value();
  ASSERT_EQ(entry, stored);
  // The identity and the encoder list match those of the stored entry, so its encoder is accepted
  // without discovery or verification.
  adaptation->apply_cached(kSerial, *entry, std::string(kIdentity), kTwoEncoders);
  EXPECT_EQ(phase(), AdaptationPhase::Accepted);
  EXPECT_EQ(adaptation->current_encoder(kSerial), "c2.qti.avc.encoder");
  // The whole list is compared, which shows that no other event, such as a discovery, came with
  // the hit.
  EXPECT_EQ(events.names(), std::vector<std::string>{"ENCODER_ADAPT_CACHE_HIT"});
  // A state asks the cache once in its life.
  EXPECT_EQ(adaptation->take_cached_entry(kSerial), std::nullopt);
  // An accepted encoder is not measured again.
  window(2);
  window(2);
  window(2);
  EXPECT_EQ(phase(), AdaptationPhase::Accepted);
}

// The stored fingerprint covers only eight encoders, but apply_cached() gets all twelve. The same
// sorting and cutting must happen before the comparison, or an entry of such a phone would never
// match.
TEST_F(encoder_adaptation, a_cached_entry_of_a_phone_with_twelve_encoders_still_validates) {
  std::vector<VideoEncoderInfo> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back({"enc." + std::to_string(i),
                      i < 3 ? std::optional<std::string>("hardware") : std::nullopt});
  degrade_and_discover(twelve);
  window(7);
  window(9);
  ASSERT_EQ(phase(), AdaptationPhase::Accepted);
  adaptation = make();
  auto entry = adaptation->take_cached_entry(kSerial).value();
  ASSERT_TRUE(entry);
  adaptation->apply_cached(kSerial, *entry, std::string(kIdentity), twelve);
  EXPECT_EQ(phase(), AdaptationPhase::Accepted);
  // The entry is still on disk, so the check did not discard it.
  EXPECT_EQ(saved_cache().entries.size(), 1u);
}

TEST_F(encoder_adaptation, a_changed_phone_invalidates_its_cache_entry) {
  degrade_and_discover(kTwoEncoders);
  window(7);
  window(9);
  adaptation = make();
  auto entry = adaptation->take_cached_entry(kSerial).value();
  ASSERT_TRUE(entry);
  // Only the software encoder is listed now, so the fingerprint differs from the stored one and
  // the cached encoder is gone.
  adaptation->apply_cached(kSerial, *entry, std::string(kIdentity), {kTwoEncoders[0]});
  EXPECT_EQ(phase(), AdaptationPhase::Observing);
  // No encoder is forced any more; the phone is observed from the start, as if it had no entry.
  EXPECT_EQ(adaptation->current_encoder(kSerial), std::nullopt);
  EXPECT_EQ(events.last("ENCODER_ADAPT_CACHE_INVALIDATE")["reason"],
            "identity_or_capability_changed");
  // The removal reaches the file too, so the next run does not meet the stale entry again.
  EXPECT_TRUE(saved_cache().entries.empty());
}

// The steps are written out because degrade_and_discover() passes the fixed identity. The
// "volatile:" prefix does not stop verification and acceptance; it only keeps the result out of
// the file.
TEST_F(encoder_adaptation, volatile_identities_are_never_stored) {
  for (int i = 0; i < 3; ++i)
    window(4);
  ASSERT_TRUE(adaptation->claim_owner(kSerial).value());
  adaptation->discover(kSerial, "volatile:emulator-5554", kTwoEncoders);
  window(7);
  window(9);
  EXPECT_EQ(phase(), AdaptationPhase::Accepted);
  EXPECT_FALSE(std::filesystem::exists(cache_path));
}

TEST_F(encoder_adaptation, after_every_candidate_failed_the_default_encoder_is_held) {
  degrade_and_discover(kTwoEncoders);
  // A report that names an encoder other than the current one is ignored, so a late report cannot
  // reject the candidate that followed it.
  adaptation->reject_candidate(kSerial, "not-the-current-one", "x");
  EXPECT_EQ(adaptation->current_encoder(kSerial), "c2.qti.avc.encoder");
  adaptation->reject_candidate(kSerial, "c2.qti.avc.encoder",
                               "candidate_first_decodable_frame_timeout");
  EXPECT_EQ(adaptation->current_encoder(kSerial), "OMX.google.h264.encoder");
  (void)adaptation->take_directive(kSerial);
  // The Try directive was taken just before; while it waited, this failure would have been
  // ignored. It rejects the last candidate, which leaves only the fallback.
  adaptation->report_capture_failure(kSerial, std::string(250, 'r'));
  // The event cuts the reason to 200 characters, while the directive below carries all 250.
  EXPECT_EQ(events.last("ENCODER_ADAPT_REJECT")["reason"], std::string(200, 'r'));
  EXPECT_EQ(phase(), AdaptationPhase::FallbackPending);
  EXPECT_EQ(adaptation->take_directive(kSerial),
            EncoderDirective(directive::Fallback{std::string(250, 'r')}));
  // The default encoder's first frame confirms the fallback and starts the hold.
  adaptation->record_frame(kSerial);
  EXPECT_EQ(phase(), AdaptationPhase::DefaultHeld);
  EXPECT_EQ(events.last("ENCODER_ADAPT_FALLBACK")["defaultFirstFrameConfirmed"], true);
  // The slot is free once the fallback is confirmed. The claim is undone on the next line, so that
  // it does not block this phone later.
  EXPECT_TRUE(adaptation->claim_owner("other").value());
  adaptation->forget("other");
  // Control events during the hold change nothing.
  clock.advance(1799s);
  adaptation->observe(kSerial);
  EXPECT_EQ(phase(), AdaptationPhase::DefaultHeld);
  clock.advance(1s);
  adaptation->observe(kSerial);
  EXPECT_EQ(phase(), AdaptationPhase::Observing);
  // bad_windows kept its count: the first bad window degrades again.
  window(2);
  EXPECT_EQ(phase(), AdaptationPhase::Degraded);
}

// A failure reported while a Try waits would otherwise reject a candidate that has not run yet.
TEST_F(encoder_adaptation, capture_failures_change_nothing_while_a_directive_waits) {
  adaptation->report_capture_failure("unknown", "x");
  // A failure report does not create a state for a phone that has none.
  EXPECT_EQ(adaptation->state("unknown").value(), std::nullopt);
  degrade_and_discover(kTwoEncoders); // Try is pending
  adaptation->report_capture_failure(kSerial, "x");
  EXPECT_EQ(adaptation->current_encoder(kSerial), "c2.qti.avc.encoder");
}

// An accepted encoder that fails leads straight to the fallback; the software candidate that was
// never tried is not used. Its entry leaves the file as well, so a later run does not start with
// it.
TEST_F(encoder_adaptation, a_failing_accepted_encoder_falls_back_and_leaves_the_cache) {
  degrade_and_discover(kTwoEncoders);
  window(7);
  window(9);
  adaptation->report_capture_failure(kSerial, "scrcpy server exited");
  EXPECT_EQ(phase(), AdaptationPhase::FallbackPending);
  EXPECT_EQ(adaptation->take_directive(kSerial),
            EncoderDirective(directive::Fallback{"scrcpy server exited"}));
  EXPECT_TRUE(saved_cache().entries.empty());
}

// This path goes to DefaultHeld at once, without FallbackPending and without a first frame to
// confirm it, because the capture is not restarted.
TEST_F(encoder_adaptation, a_listing_failure_falls_back_and_frees_the_owner) {
  degrade_and_discover(kTwoEncoders);
  adaptation->fall_back_to_default(kSerial, "adb command failed: boom");
  EXPECT_EQ(phase(), AdaptationPhase::DefaultHeld);
  // The Try left by discovery is dropped and no Fallback directive takes its place.
  EXPECT_EQ(adaptation->take_directive(kSerial), std::nullopt);
  const auto fallback = events.last("ENCODER_ADAPT_FALLBACK");
  EXPECT_EQ(fallback["captureRestarted"], false);
  EXPECT_EQ(fallback["reason"], "adb command failed: boom");
  EXPECT_TRUE(adaptation->claim_owner("other").value());
}

// A repeated claim by the owner succeeds, and forgetting a phone that is not the owner does not
// free the slot.
TEST_F(encoder_adaptation, one_phone_owns_discovery_until_it_is_forgotten) {
  EXPECT_TRUE(adaptation->claim_owner("a").value());
  EXPECT_TRUE(adaptation->claim_owner("a").value());
  EXPECT_FALSE(adaptation->claim_owner("b").value());
  adaptation->forget("b");
  EXPECT_FALSE(adaptation->claim_owner("b").value());
  adaptation->forget("a");
  EXPECT_TRUE(adaptation->claim_owner("b").value());
}

TEST_F(encoder_adaptation, a_reserved_phone_only_reports_control_activity) {
  // Subscribed before the windows run, so that their events are there to be polled.
  auto reported = activity.subscribe();
  adaptation->reserve_for_experiment(kSerial);
  // Windows without frames are the worst rate there is; a phone that was not reserved would
  // degrade after the third.
  for (int i = 0; i < 4; ++i)
    window(0);
  EXPECT_EQ(phase(), AdaptationPhase::Reserved);
  EXPECT_TRUE(events.names().empty());
  EXPECT_EQ(adaptation->take_cached_entry(kSerial), std::nullopt);
  int sent = 0;
  // The outer optional is empty when nothing is waiting and ends the loop; the inner one must hold
  // a serial.
  while (auto value = reported.poll()) {
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ(**value, kSerial);
    ++sent;
  }
  // Each window sends at least two control events, so four windows give at least 8. An opening
  // event, where window() adds one, raises the number.
  EXPECT_GE(sent, 8);
}

TEST_F(encoder_adaptation, a_save_refused_on_disk_is_silent_and_the_next_save_writes_every_entry) {
  kavro::testing::UnwritableFolder locked(folder.path() / "host");
  degrade_and_discover(kTwoEncoders);
  window(7);
  window(9);
  ASSERT_EQ(phase(), AdaptationPhase::Accepted);
  // The acceptance itself went through; the failed save shows only in the write's outcome.
  EXPECT_FALSE(cache_written()) << "the writer saw the refusal";
  EXPECT_FALSE(std::filesystem::exists(cache_path));
  EXPECT_EQ(adaptation->cache().value().entries.size(), 1u) << "memory keeps the entry";

  locked.release();
  constexpr std::string_view kOther = "emulator-5556";
  for (int i = 0; i < 3; ++i)
    window(4, kOther);
  // The slot is free because the first phone was accepted, even though its save failed.
  ASSERT_TRUE(adaptation->claim_owner(kOther).value());
  ASSERT_TRUE(adaptation->discover(kOther, "ro.serialno=B2|ro.product.device=sim", kTwoEncoders));
  window(7, kOther);
  window(9, kOther);
  ASSERT_EQ(phase(kOther), AdaptationPhase::Accepted);
  // Only the second acceptance triggered this save, yet both entries are there: a save writes the
  // whole cache held in memory, which makes up for the refused one.
  const auto stored = saved_cache();
  ASSERT_EQ(stored.entries.size(), 2u);
  EXPECT_EQ(stored.entries[0].last_serial, kSerial);
  EXPECT_EQ(stored.entries[1].last_serial, kOther);
}

TEST_F(encoder_adaptation, a_lock_broken_by_a_failed_holder_is_answered_not_thrown) {
  // An event sink that fails while the state lock is held breaks that lock.
  EncoderAdaptationCache broken(
      clock,
      [](std::string_view name, const json::Value&) {
        // discover() reports this event while it holds the state lock, so the exception passes
        // through the locked section.
        if (name == "ENCODER_ADAPT_DISCOVER")
          throw std::runtime_error("sink failed");
      },
      cache_path, runtime.blocking_executor());
  ASSERT_TRUE(broken.claim_owner(kSerial).value());
  EXPECT_THROW(static_cast<void>(broken.discover(kSerial, std::string(kIdentity), kTwoEncoders)),
               std::runtime_error);
  // Every call below that needs the state must return this error instead of throwing or waiting.
  const auto poisoned = fail(kStatePoisoned);
  EXPECT_EQ(broken.observe(kSerial), poisoned);
  EXPECT_EQ(broken.record_frame(kSerial), poisoned);
  EXPECT_EQ(broken.current_encoder(kSerial), poisoned);
  EXPECT_EQ(broken.take_directive(kSerial), poisoned);
  EXPECT_EQ(broken.forget(kSerial), poisoned);
  // The owner slot has a lock of its own, and a repeated claim by the owner succeeds.
  EXPECT_TRUE(broken.claim_owner(kSerial).value()) << "the other locks still work";
}

// The path depends on the endpoint root, which does not exist yet in a fresh context. The caller
// gets an error with a fixed prefix instead of a path to a wrong place.
TEST(encoder_cache_location, before_the_endpoint_is_initialised_the_path_is_an_error) {
  const auto path = encoder_cache_path(testing::test_host_context().endpoint_root());
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message.starts_with(std::string(kHostNotInitialized) + ": "));
}

TEST(encoder_candidates, hardware_first_software_last_in_listed_order) {
  // "n1" has no capability and "o1" an unfamiliar one. Both belong to the middle group and keep
  // their listed order there.
  const std::vector<VideoEncoderInfo> listed{{"s1", "software"}, {"n1", std::nullopt},
                                             {"h1", "hardware"}, {"o1", "other"},
                                             {"h2", "hardware"}, {"s2", "software"}};
  const auto ordered = order_encoder_candidates(listed);
  std::vector<std::string> names;
  for (const auto& encoder : ordered)
    names.push_back(encoder.name);
  EXPECT_EQ(names, (std::vector<std::string>{"h1", "h2", "n1", "o1", "s1", "s2"}));
  // The fingerprint is taken from the unsorted listing and still comes out in name order, so a
  // phone that lists the same encoders in another order gives the same text.
  EXPECT_EQ(capability_fingerprint(listed),
            "scrcpy=3.3.4;h1:hardware|h2:hardware|n1:unknown|o1:other|s1:software|s2:software");
}

} // namespace
} // namespace kavro::host
