// The per-unit rule of a single-phone viewer session and the reason text of a session's end.
#include "host/signaling/session_rules.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::host {
namespace {

using namespace std::chrono_literals;

TEST(PeerSessionRule, write_limits_follow_focus_and_the_keyframe_wait) {
  struct Case {
    bool focused;
    bool awaiting;
    bool keyframe;
    std::optional<std::chrono::nanoseconds> limit;
  };
  const std::vector<Case> cases{
      {false, true, false, std::nullopt}, {false, true, true, 200ms},
      {false, false, false, 250ms},       {false, false, true, 250ms},
      {true, true, false, std::nullopt},  {true, true, true, 1s},
      {true, false, false, 1s},
  };
  for (const auto& c : cases) {
    LiveState state{.focused = c.focused, .awaiting_keyframe = c.awaiting};
    EXPECT_EQ(live_write_limit(state, c.keyframe), c.limit)
        << c.focused << c.awaiting << c.keyframe;
  }
}

TEST(PeerSessionRule, outcomes_start_audio_once_for_focus_and_end_only_on_a_closed_peer) {
  struct Step {
    WriteOutcome outcome;
    bool peer_closed;
    bool awaiting_after;
    bool audio;
    bool first_frame;
    bool end;
  };
  struct Case {
    bool focused;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {true,
       {{WriteOutcome::written, false, false, true, true, false},
        {WriteOutcome::written, false, false, false, false, false},
        {WriteOutcome::timed_out, false, true, false, false, false},
        {WriteOutcome::written, false, false, false, false, false}}},
      {false,
       {{WriteOutcome::timed_out, false, true, false, false, false},
        {WriteOutcome::failed, false, true, false, false, false},
        {WriteOutcome::written, false, false, false, true, false},
        {WriteOutcome::written, false, false, false, false, false},
        {WriteOutcome::failed, true, false, false, false, true}}},
  };
  for (const auto& c : cases) {
    LiveState state{.focused = c.focused};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      const auto after = after_live_write(state, step.outcome, step.peer_closed);
      EXPECT_EQ(state.awaiting_keyframe, step.awaiting_after) << c.focused << " step " << i;
      EXPECT_EQ(after.start_audio, step.audio) << c.focused << " step " << i;
      EXPECT_EQ(after.send_first_frame, step.first_frame) << c.focused << " step " << i;
      EXPECT_EQ(after.end_session, step.end) << c.focused << " step " << i;
    }
  }
}

TEST(PeerSessionRule, end_reasons_keep_200_characters_never_splitting_one) {
  EXPECT_EQ(end_reason("short"), "short");
  EXPECT_EQ(end_reason(std::string(201, 'x')), std::string(200, 'x'));
  std::string wide;
  for (int i = 0; i < 201; ++i)
    wide += "你";
  std::string kept;
  for (int i = 0; i < 200; ++i)
    kept += "你";
  EXPECT_EQ(end_reason(wide), kept);
  EXPECT_EQ(end_reason(std::string(199, 'x') + "你你"), std::string(199, 'x') + "你");
}

} // namespace
} // namespace kavro::host
