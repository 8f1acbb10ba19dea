// The operator's experiment request: what it asks for, its claim and its cases.
#include "host/capture/detail/encoder_experiment.hpp"
#include "host/capture/encoder_experiment_run.hpp"
#include "tests/core/async/support.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace kavro::host {
namespace {

using kavro::testing::RecordedEvents;

// A request counts only if it is enabled and has a serial of 1 to 128 characters. The two numbers
// default to 20 s and 2000 ms.
TEST(encoder_experiment, reads_what_the_file_asks_for) {
  struct Case {
    std::string text;
    std::optional<EncoderExperimentConfig> expected;
  };
  // Numbers out of range are clamped: 5 becomes 10 and +500 becomes 120 seconds, 99999 becomes
  // 5000 and 100 becomes 500 ms. Text that is no usable number (-3, a lone +, 1x, or too many
  // digits) gives the default instead. Keys ignore case, values are trimmed outside but keep inner
  // spaces, and of a repeated key the last one wins, so "enabled=no" at the end switches the
  // request off.
  const std::vector<Case> cases{
      {"enabled=true\nserial=abc\n", EncoderExperimentConfig{"abc", 20, 2000}},
      {"[section]\r\n  ENABLED = Yes \r\n Serial = a b \r\n# x\n; y\nbogus\n",
       EncoderExperimentConfig{"a b", 20, 2000}},
      {"enabled=1\nserial=s\ncase_seconds=5\nactivity_window_ms=99999\n",
       EncoderExperimentConfig{"s", 10, 5000}},
      {"enabled=1\nserial=s\ncase_seconds=+500\nactivity_window_ms=100\n",
       EncoderExperimentConfig{"s", 120, 500}},
      {"enabled=1\nserial=s\ncase_seconds=-3\nactivity_window_ms=+\n",
       EncoderExperimentConfig{"s", 20, 2000}},
      {"enabled=1\nserial=s\ncase_seconds=99999999999999999999\nactivity_window_ms=1x\n",
       EncoderExperimentConfig{"s", 20, 2000}},
      {"enabled=true\nserial=first\nserial=last\nenabled=no\n", std::nullopt},
      {"enabled=true\nserial=\n", std::nullopt},
      {"enabled=true\nserial=" + std::string(129, 's') + "\n", std::nullopt},
      {"enabled=true\nserial=" + std::string(128, 's') + "\n",
       EncoderExperimentConfig{std::string(128, 's'), 20, 2000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_encoder_experiment(c.text), c.expected) << c.text;
}

// The claim rewrites the file before the experiment runs, so a restart of the Host does not repeat
// it.
TEST(encoder_experiment, a_claim_disables_the_request_once) {
  kavro::testing::TempFolder folder;
  const auto path = folder.path() / "encoder-experiment.ini";
  kavro::testing::write_file(path, "# mine\nenabled=true\nserial=emulator-5554\ncase_seconds=30\n");
  const auto context = testing::test_host_context();
  const auto claimed = claim_encoder_experiment_config(path, context);
  EXPECT_EQ(claimed, (EncoderExperimentConfig{"emulator-5554", 30, 2000}));
  // The file is written anew from the parsed values: the operator's own comment is gone, and
  // activity_window_ms appears with its default although the request did not name it.
  EXPECT_EQ(kavro::testing::read_file(path),
            "; One-shot encoder experiment was claimed by the Host.\n"
            "; Set enabled=true explicitly to run again.\n"
            "enabled=false\n"
            "serial=emulator-5554\n"
            "case_seconds=30\n"
            "activity_window_ms=2000\n");
  // The second claim reads enabled=false and finds no request.
  EXPECT_EQ(claim_encoder_experiment_config(path, context), std::nullopt);
  EXPECT_EQ(claim_encoder_experiment_config(folder.path() / "missing.ini", context), std::nullopt);
  // The serial is not valid UTF-8, so the request is refused although it is enabled.
  kavro::testing::write_file(path, "enabled=true\nserial=\xff\xfe\n");
  EXPECT_EQ(claim_encoder_experiment_config(path, context), std::nullopt);
}

TEST(encoder_experiment, a_fifo_in_the_settings_file_place_is_refused_at_once) {
  kavro::testing::TempFolder folder;
  const auto path = folder.path() / "encoder-experiment.ini";
  // No writer ever comes: a reader that waited for one would hold the signaling service's start.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(claim_encoder_experiment_config(path, testing::test_host_context()), std::nullopt);
  // The refusal leaves the FIFO in place; it is not replaced by a settings file.
  EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
}

// A request that cannot be marked as claimed must not run, since it would run again at each start.
// So the caller gets no configuration, the file keeps its text, and an event tells the operator
// why.
TEST(encoder_experiment, a_failed_claim_keeps_the_request_and_says_so) {
  kavro::testing::TempFolder folder;
  const auto path = folder.path() / "encoder-experiment.ini";
  const std::string request = "enabled=true\nserial=s1\n";
  kavro::testing::write_file(path, request);
  // A folder in the temporary file's place: the claim cannot be written.
  std::filesystem::create_directories(folder.path() / "encoder-experiment.ini.claim.tmp" / "x");
  RecordedEvents events;
  EXPECT_EQ(
      claim_encoder_experiment_config(path, testing::test_host_context({.events = events.sink()})),
      std::nullopt);
  EXPECT_EQ(kavro::testing::read_file(path), request);
  EXPECT_EQ(events.last("ENCODER_EXPERIMENT_COMPLETE"),
            json::Value::parse(R"({"serial": "s1", "status": "CONFIG_CLAIM_FAILED"})"));
}

// Three fixed cases come first, then one for each listed encoder in the listing's order.
TEST(encoder_experiment, cases_and_capabilities_follow_the_listing) {
  const std::vector<mirror::VideoEncoderInfo> encoders{{"c2.hw", "hardware"},
                                                       {"plain", std::nullopt}};
  const auto cases = encoder_experiment_cases(encoders);
  std::vector<std::string> names;
  for (const auto& c : cases)
    names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A_PRODUCTION", "B_NO_PROFILE_LEVEL", "C_NO_MAX_FPS",
                                             "ENCODER_c2.hw", "ENCODER_plain"}));
  // Case B switches off only the last flag and keeps the rate of 20; case C keeps the flag and has
  // no rate. Neither names an encoder, unlike the encoder cases.
  EXPECT_EQ(cases[1], (EncoderExperimentCase{"B_NO_PROFILE_LEVEL", std::nullopt, 20, false}));
  EXPECT_EQ(cases[2], (EncoderExperimentCase{"C_NO_MAX_FPS", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(cases[4], (EncoderExperimentCase{"ENCODER_plain", "plain", 20, true}));
  // A missing capability is reported as "unavailable" here, while the capability fingerprint
  // writes "unknown".
  EXPECT_EQ(encoder_capabilities_json(encoders),
            json::Value::parse(R"([{"name": "c2.hw", "capability": "hardware"},
                                   {"name": "plain", "capability": "unavailable"}])"));
}

TEST(encoder_experiment, waits_for_a_control_event_of_its_phone) {
  const ControlActivity broadcast;
  // Subscribed before the sends, so both events are waiting when the wait starts. The one for
  // "other" has to be skipped.
  auto activity = broadcast.subscribe();
  broadcast.send("other");
  broadcast.send("mine");
  auto waited = async::testing::block_on(async::default_runtime(),
                                         wait_for_device_activity(activity, "mine"));
  EXPECT_TRUE(waited);
}

// What one measurement counts, at instants given in milliseconds after its activity event.
struct MeasuredInput {
  enum Kind { activity, nal } kind;
  int at_ms;
  // Read only for the `nal` kind, so activity inputs leave it empty.
  std::vector<std::uint8_t> nal_unit = {};
};

// Replays the inputs in the order given, which must be ascending in time. begin() already counts
// the first activity event at 0 ms, so a measurement without inputs has one event and an open
// window.
ExperimentCaseCounters measure_inputs(const std::vector<MeasuredInput>& inputs, int end_ms,
                                      int window_ms) {
  // An arbitrary base; only differences to it enter the counters.
  const ExperimentCaseCounters::Instant start{std::chrono::seconds(1000)};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  const std::chrono::milliseconds window(window_ms);
  auto counters = ExperimentCaseCounters::begin(start, window);
  for (const auto& input : inputs) {
    if (input.kind == MeasuredInput::activity)
      counters.on_activity(at(input.at_ms), window);
    else
      counters.on_nal_unit(input.nal_unit, at(input.at_ms));
  }
  // Sets the duration and cuts the last activity window at the end, so the counters are complete
  // only after this call.
  counters.finish(at(end_ms));
  return counters;
}

// Overlapping windows count once. Events at 0 and 1000 ms cover [0, 3000], which is 3000 ms and
// not 4000; events at 0 and 5000 ms cover 2000 + 2000.
TEST(encoder_experiment, activity_windows_are_the_union_of_each_event_s_window) {
  struct Case {
    const char* name;
    std::vector<MeasuredInput> inputs;
    std::uint64_t events;
    std::uint64_t window_ms;
  };
  using enum MeasuredInput::Kind;
  // In the last case the second window would reach 21000 ms but the measurement ends at 20000, so
  // the sum is 2000 + 1000 = 3000.
  const std::vector<Case> cases{
      {"one event", {}, 1, 2000},
      {"two events 1 s apart merge", {{activity, 1000}}, 2, 3000},
      {"two events 5 s apart stay apart", {{activity, 5000}}, 2, 4000},
      {"an event at the window's end prolongs it", {{activity, 2000}}, 2, 4000},
      {"the last window is cut at the end", {{activity, 19000}}, 2, 3000},
  };
  for (const auto& c : cases) {
    const auto counters = measure_inputs(c.inputs, 20000, 2000);
    EXPECT_EQ(counters.active_change_events, c.events) << c.name;
    EXPECT_EQ(counters.active_change_window_ms, c.window_ms) << c.name;
    EXPECT_EQ(counters.duration_ms, 20000u) << c.name;
  }
}

TEST(encoder_experiment, counts_access_units_by_their_first_slice) {
  using enum MeasuredInput::Kind;
  // A slice starts a new access unit when the top bit of its second byte is set, as in 0x88 and
  // 0x9A but not in 0x7F. The SPS has that bit too and must be left out by its type; the single
  // byte is too short to tell.
  const std::vector<std::uint8_t> idr{0x65, 0x88}, slice{0x41, 0x9A}, later_slice{0x41, 0x7F},
      sps{0x67, 0x80}, one_byte{0x65};
  const auto counters = measure_inputs({{nal, 0, sps},
                                        {nal, 0, idr},
                                        {nal, 0, later_slice},
                                        {nal, 0, one_byte},
                                        {nal, 100, slice},
                                        {nal, 701, slice},
                                        {nal, 1902, slice},
                                        {nal, 2103, idr},
                                        {activity, 3000},
                                        {nal, 3001, slice}},
                                       4000, 500);
  // The units at 0, 100, 701, 1902, 2103 and 3001 ms; the SPS, the later slice and the single byte
  // at 0 ms add nothing.
  EXPECT_EQ(counters.access_units, 6u);
  EXPECT_EQ(counters.keyframes, 2u);
  // Inside [0, 500] and [3000, 3500].
  EXPECT_EQ(counters.active_window_access_units, 3u);
  // Gaps 100, 601, 1201, 201, 898.
  EXPECT_EQ(counters.max_gap_ms, 1201u);
  // The limits are strict and the counts overlap: 601, 1201, 201 and 898 exceed 200, three of them
  // exceed 500, one exceeds 1000. The 999 ms from the last unit to the end are not a gap, or the
  // count over 500 would be 4.
  EXPECT_EQ(counters.gaps_over_200_ms, 4u);
  EXPECT_EQ(counters.gaps_over_500_ms, 3u);
  EXPECT_EQ(counters.gaps_over_1000_ms, 1u);
  const auto result = experiment_case_result("A_PRODUCTION", counters);
  EXPECT_DOUBLE_EQ(result["fps"].get<double>(), 6 * 1000.0 / 4000);
  // Three units in two windows of 500 ms each, so the divisor is 1000 ms and not the full
  // duration.
  EXPECT_DOUBLE_EQ(result["activeWindowFps"].get<double>(), 3 * 1000.0 / 1000);
  // Nothing is decoded during a measurement, so the result says this openly instead of giving a
  // count.
  EXPECT_EQ(result["blackOrCorruptFrames"], "NOT_VERIFIED_NO_DECODER");
  EXPECT_EQ(result["activeChangeWindowMs"], 1000);

  // Duration and window time are both 0 here; the rates must come out as 0.0 and not as a division
  // by zero.
  const auto silent = experiment_case_result("B", measure_inputs({}, 0, 500));
  EXPECT_EQ(silent["fps"].get<double>(), 0.0);
  EXPECT_EQ(silent["activeWindowFps"].get<double>(), 0.0);
  EXPECT_EQ(silent["maxGapMs"], 0);
}

TEST(encoder_experiment, counters_saturate) {
  auto counters = ExperimentCaseCounters::begin({}, std::chrono::milliseconds(500));
  // Adding 10 to this value would wrap round to 8; the counter has to stop at the maximum.
  counters.bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  counters.on_bytes(10);
  EXPECT_EQ(counters.bytes, std::numeric_limits<std::uint64_t>::max());
  counters.access_units = std::numeric_limits<std::uint64_t>::max();
  // The first slice of a keyframe, so it raises two counters: the full one stays where it is, and
  // the keyframe counter still goes from 0 to 1.
  counters.on_nal_unit(std::vector<std::uint8_t>{0x65, 0x80}, {});
  EXPECT_EQ(counters.access_units, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counters.keyframes, 1u);
}

} // namespace
} // namespace kavro::host
