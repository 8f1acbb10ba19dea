/*
 * Checks how a fixed table of browser switches is added to an argument text and how the result
 * lands in two environment variables. Both variables receive the same text, which is also what the
 * call returns.
 */
#include "shell/startup/browser_switches.hpp"
#include "tests/shell/runtime_fixture.hpp"

#include <gtest/gtest.h>

namespace kavro::shell {
namespace {

// Results are compared as whole strings, so the order here must match the table's.
constexpr std::string_view kAllSwitches =
    "--no-proxy-server --disable-background-networking --disable-component-update "
    "--autoplay-policy=no-user-gesture-required --disable-accelerated-video-decode "
    "--force-fieldtrials=WebRTC-ZeroPlayoutDelay/Enabled/";

TEST(BrowserSwitches, appends_each_missing_switch_once_in_table_order) {
  EXPECT_EQ(with_browser_switches(""), kAllSwitches);
  EXPECT_EQ(with_browser_switches("--lang=zh"), "--lang=zh " + std::string(kAllSwitches));
  // A switch already in the text, even inside a longer one, is not added again.
  EXPECT_EQ(with_browser_switches("--disable-component-update-x"),
            "--disable-component-update-x --no-proxy-server --disable-background-networking "
            "--autoplay-policy=no-user-gesture-required --disable-accelerated-video-decode "
            "--force-fieldtrials=WebRTC-ZeroPlayoutDelay/Enabled/");
  // Feeding the result back in changes nothing, so repeated calls do not make the text grow.
  EXPECT_EQ(with_browser_switches(kAllSwitches), kAllSwitches);
}

TEST(BrowserSwitches, sets_both_variables_and_ignores_a_value_that_is_no_utf8) {
  testing::MapEnvironment environment;
  EXPECT_EQ(apply_browser_switches(environment), kAllSwitches);
  EXPECT_EQ(environment.values.at(std::string(kBrowserArgumentsVariable)), kAllSwitches);
  EXPECT_EQ(environment.values.at(std::string(kChromiumFlagsVariable)), kAllSwitches);

  // The byte 0xFF never occurs in UTF-8, so the first value counts as empty. The second is valid,
  // yet it is overwritten and not merged.
  environment.values = {{std::string(kBrowserArgumentsVariable), "--x\xFF"},
                        {std::string(kChromiumFlagsVariable), "--remote-debugging-port=1"}};
  EXPECT_EQ(apply_browser_switches(environment), kAllSwitches);
  EXPECT_EQ(environment.values.at(std::string(kChromiumFlagsVariable)), kAllSwitches);
}

} // namespace
} // namespace kavro::shell
