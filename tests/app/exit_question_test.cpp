#include "tests/app/desktop_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

using namespace std::chrono_literals;

using ExitQuestion = DesktopTest;

std::string describe(const std::vector<pid_t>& processes) {
  std::string text;
  for (pid_t process : processes)
    text += std::to_string(process) + " (" + command_name(process) + ") ";
  return text.empty() ? "nothing" : text;
}

TEST_F(ExitQuestion, no_keeps_the_program_running_and_yes_ends_it_with_every_child) {
  auto run = start();
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
  ASSERT_TRUE(wait_until_ready());
  // Qt may replace the native window while the web view sets up, so it is looked up at each use.
  const auto window = [&display] { return display.find_window(kMainWindowTitle).value_or(0); };
  // The device runtime starts the private ADB server; it and the web engine's helpers are the
  // children that must not outlive the program.
  std::vector<pid_t> children;
  EXPECT_TRUE(eventually_seen([&] {
    children = live_descendants(run->pid());
    return std::ranges::any_of(children, [](pid_t child) { return command_name(child) == "adb"; });
  })) << "no private ADB server among the program's children";
  EXPECT_GT(children.size(), 1u);

  display.request_close(window());
  auto question = display.wait_for_window(kExitQuestionTitle);
  ASSERT_TRUE(question) << "closing asked nothing";
  screenshot("question");
  display.set_focus(*question);
  display.press_key("Escape");
  EXPECT_TRUE(eventually_seen([&] { return !display.find_window(kExitQuestionTitle); }));

  // The question comes again at the next close request: the program handled No and went on
  // (a program that No had ended, or was ending, has no window left to ask from).
  display.request_close(window());
  question = display.wait_for_window(kExitQuestionTitle);
  ASSERT_TRUE(question) << "no question at the second close request";
  EXPECT_TRUE(run->running()) << "No ended the program";
  EXPECT_TRUE(display.find_window(kMainWindowTitle)) << "No closed the window";
  display.set_focus(*question);
  display.press_key("Return");
  EXPECT_EQ(run->wait_exit(), 0);

  // The web engine's helper processes end on their own once the program's channel to them closes;
  // on two busy cores that has taken more than 10 s.
  EXPECT_TRUE(eventually_seen([] { return reap_and_list_children().empty(); }))
      << describe(reap_and_list_children()) << " outlived the program";
  for (pid_t child : children)
    EXPECT_FALSE(is_alive(child)) << "process " << child << " (" << command_name(child) << ")";
}

} // namespace
} // namespace kavro::testing
