#include "shell/startup/single_instance.hpp"
#include "tests/app/desktop_fixture.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace kavro::testing {
namespace {

using SingleInstance = DesktopTest;

// A listener on the instance address that takes one connection and returns all it received.
std::string receive_one_connection(int listener, std::chrono::milliseconds limit) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1)
    return "(no connection)";
  const int connection = ::accept(listener, nullptr, nullptr);
  std::string received;
  char buffer[64];
  for (;;) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1)
      break;
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(connection);
  return received;
}

TEST_F(SingleInstance, second_start_sends_exactly_show_and_exits_without_a_window) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(45841);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto run = start();
  EXPECT_EQ(receive_one_connection(listener, kHang), "SHOW\n");
  EXPECT_EQ(run->wait_exit(), 0);
  ::close(listener);
  X11Display display;
  EXPECT_FALSE(display.find_window(kMainWindowTitle));
}

TEST_F(SingleInstance, second_start_brings_the_first_window_to_the_front) {
  auto first = start();
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
  ASSERT_TRUE(wait_until_ready());
  // Qt may replace the native window while the web view sets up, so it is looked up at each use.
  const auto window = [&display] { return display.find_window(kMainWindowTitle).value_or(0); };

  // The window may still be settling (activation after the page loaded): cover it until the
  // cover stays on top with the focus, that is, until it still is once the program has handled
  // losing both and whatever it asked of the server in reply has been done.
  const auto cover = display.create_cover_window();
  ASSERT_TRUE(eventually_seen([&] {
    display.raise(cover);
    display.set_focus(cover);
    return display.round_trip(window()) && display.is_above(cover, window()) &&
           display.focused_top_level() == cover;
  })) << "the cover did not stay on top with the focus";
  // The program stamps its focus request with the server time of the last event it handled.
  display.touch(window());
  ASSERT_TRUE(display.round_trip(window())) << "the program did not take the property change";

  auto second = start();
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_TRUE(eventually_seen([&] { return display.is_above(window(), cover); }))
      << "the window was not raised";
  EXPECT_TRUE(eventually_seen([&] { return display.focused_top_level() == window(); }))
      << "the window did not get the focus";
  screenshot();
  EXPECT_TRUE(first->running());
  first->terminate();
}

// A copy that hangs in its end holds the instance address for as long as it hangs: a start past
// its wait for that end says so on standard error and in a message box, opens no window of its
// own, and ends with 0 once the box is closed.
TEST_F(SingleInstance, a_start_past_its_wait_for_a_closing_copy_says_so_and_ends) {
  // The closing copy, which does not end while the test runs.
  shell::InstanceClaim claim = shell::acquire_single_instance("127.0.0.1:45841");
  ASSERT_TRUE(std::holds_alternative<shell::InstanceListener>(claim));
  const int copy_socket = std::get<shell::InstanceListener>(claim).fd();
  std::thread closing_copy(
      [listener = std::move(std::get<shell::InstanceListener>(claim))]() mutable {
        shell::answer_while_closing(std::move(listener),
                                    {std::chrono::milliseconds(50), kGenerousLimit});
      });

  environment["KAVRO_INSTANCE_CLOSING_MS"] = "500";
  auto run = start();
  X11Display display;
  const auto box = display.wait_for_window(shell::kEarlierCopyClosingTitle);
  EXPECT_TRUE(box) << "the start showed no message";
  if (box) {
    screenshot();
    EXPECT_TRUE(run->running()) << "the start ended before the message was closed";
    display.set_focus(*box);
    display.press_key("Return");
  }
  EXPECT_EQ(run->wait_exit(), 0);
  EXPECT_NE(read_file(log_path()).find(shell::kEarlierCopyClosing), std::string::npos);
  EXPECT_FALSE(display.find_window(kMainWindowTitle)) << "a window beside a closing copy";

  ::shutdown(copy_socket, SHUT_RDWR);
  closing_copy.join();
}

TEST_F(SingleInstance, a_restart_right_after_a_hand_over_starts) {
  auto first = start();
  X11Display display;
  ASSERT_TRUE(display.wait_for_window(kMainWindowTitle));
  ASSERT_TRUE(wait_until_ready());
  auto second = start();
  ASSERT_EQ(second->wait_exit(), 0);
  first->terminate();
  ASSERT_TRUE(eventually_seen([&] { return !display.find_window(kMainWindowTitle); }));

  std::filesystem::remove(runtime_root / "logs/frontend-ready.json");
  auto third = start();
  EXPECT_TRUE(display.wait_for_window(kMainWindowTitle)) << "the restart did not start";
  EXPECT_TRUE(wait_until_ready());
  EXPECT_TRUE(third->running());
  third->terminate();
}

} // namespace
} // namespace kavro::testing
