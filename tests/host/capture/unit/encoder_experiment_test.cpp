// The operator's experiment request: what it asks for, its claim and its cases.
#include "core/async/support.hpp"
#include "host/capture/encoder_experiment.hpp"
#include "host/capture/recorded_events.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace kavro::host {
namespace {

using testing::RecordedEvents;

TEST(encoder_experiment, reads_what_the_file_asks_for) {
  struct Case {
    std::string text;
    std::optional<EncoderExperimentConfig> expected;
  };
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

TEST(encoder_experiment, a_claim_disables_the_request_once) {
  kavro::testing::TempFolder folder;
  const auto path = folder.path() / "encoder-experiment.ini";
  kavro::testing::write_file(path, "# mine\nenabled=true\nserial=emulator-5554\ncase_seconds=30\n");
  const auto claimed = claim_encoder_experiment_config(path);
  EXPECT_EQ(claimed, (EncoderExperimentConfig{"emulator-5554", 30, 2000}));
  EXPECT_EQ(kavro::testing::read_file(path),
            "; One-shot encoder experiment was claimed by the Host.\n"
            "; Set enabled=true explicitly to run again.\n"
            "enabled=false\n"
            "serial=emulator-5554\n"
            "case_seconds=30\n"
            "activity_window_ms=2000\n");
  EXPECT_EQ(claim_encoder_experiment_config(path), std::nullopt);
  EXPECT_EQ(claim_encoder_experiment_config(folder.path() / "missing.ini"), std::nullopt);
  kavro::testing::write_file(path, "enabled=true\nserial=\xff\xfe\n");
  EXPECT_EQ(claim_encoder_experiment_config(path), std::nullopt);
}

TEST(encoder_experiment, a_failed_claim_keeps_the_request_and_says_so) {
  kavro::testing::TempFolder folder;
  const auto path = folder.path() / "encoder-experiment.ini";
  const std::string request = "enabled=true\nserial=s1\n";
  kavro::testing::write_file(path, request);
  // A folder in the temporary file's place: the claim cannot be written.
  std::filesystem::create_directories(folder.path() / "encoder-experiment.ini.claim.tmp" / "x");
  RecordedEvents events;
  EXPECT_EQ(claim_encoder_experiment_config(path, events.sink()), std::nullopt);
  EXPECT_EQ(kavro::testing::read_file(path), request);
  EXPECT_EQ(events.last("ENCODER_EXPERIMENT_COMPLETE"),
            json::Value::parse(R"({"serial": "s1", "status": "CONFIG_CLAIM_FAILED"})"));
}

TEST(encoder_experiment, cases_and_capabilities_follow_the_listing) {
  const std::vector<mirror::VideoEncoderInfo> encoders{{"c2.hw", "hardware"},
                                                       {"plain", std::nullopt}};
  const auto cases = encoder_experiment_cases(encoders);
  std::vector<std::string> names;
  for (const auto& c : cases)
    names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A_PRODUCTION", "B_NO_PROFILE_LEVEL", "C_NO_MAX_FPS",
                                             "ENCODER_c2.hw", "ENCODER_plain"}));
  EXPECT_EQ(cases[1], (EncoderExperimentCase{"B_NO_PROFILE_LEVEL", std::nullopt, 20, false}));
  EXPECT_EQ(cases[2], (EncoderExperimentCase{"C_NO_MAX_FPS", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(cases[4], (EncoderExperimentCase{"ENCODER_plain", "plain", 20, true}));
  EXPECT_EQ(encoder_capabilities_json(encoders),
            json::Value::parse(R"([{"name": "c2.hw", "capability": "hardware"},
                                   {"name": "plain", "capability": "unavailable"}])"));
}

TEST(encoder_experiment, waits_for_a_control_event_of_its_phone) {
  auto activity = subscribe_control_activity();
  send_control_activity("other");
  send_control_activity("mine");
  auto waited = async::testing::block_on(async::default_runtime(),
                                         wait_for_device_activity(activity, "mine"));
  EXPECT_TRUE(waited);
}

} // namespace
} // namespace kavro::host
