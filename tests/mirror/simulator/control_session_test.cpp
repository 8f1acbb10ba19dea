// Starting and discarding persistent control sessions against the emulated server.
#include "mirror/launch_options.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace kavro::mirror::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Every case starts a session through this fixture against a phone, server and adb server made for
// that case alone. start() blocks the test thread until the session is ready or the start has
// failed.
class control_session : public MirrorSimulator {
public:
  // The generous limits are the default so that a slow machine cannot fail a start that should
  // succeed. Cases about the readiness limit pass limits they can compare with the time taken.
  ScrcpyResult<PersistentControlSession>
  start(ControlSessionLimits limits = generous_session_limits()) {
    return run(start_persistent_control_session(async::default_runtime(), push_locks, adb(),
                                                server_file(), serial, limits));
  }
  // Only the count of running servers is looked at, so this cannot tell a server that has ended
  // from one that was never launched.
  bool servers_end() {
    return server->wait_for([](const auto& record) { return record.running == 0; },
                            kavro::testing::kHang);
  }
};

TEST_F(control_session, starts_with_the_screen_size_behind_its_own_forward) {
  auto session = start();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->screen(), (ScreenSize{1080, 2400}));

  const auto launches = server->record().launches;
  ASSERT_EQ(launches.size(), 1u);
  const auto& options = launches[0].options;
  ASSERT_TRUE(options.contains("scid"));
  // The scid option is hexadecimal text, so it is read in base 16 before the expected options are
  // built from it: "0000001f" would give 31. Comparing the complete line then covers each word and
  // its place.
  EXPECT_EQ(launch_line_on_phone(),
            launch_words(persistent_control_options(
                static_cast<std::uint32_t>(std::stoul(options.at("scid"), nullptr, 16)))));
  const auto listed = forwards();
  ASSERT_EQ(listed.size(), 1u);
  // The forward's socket name ends in the same scid text the server was launched with. If the two
  // differed, adb would connect to a socket on which this server does not listen.
  EXPECT_EQ(listed[0], serial + " tcp:" + std::to_string(session->local_port()) +
                           " localabstract:scrcpy_" + options.at("scid"));

  // Discarding it kills the server and removes the forward without anyone waiting.
  session = fail(ScrcpyError::process("discarded"));
  // Assigning the error above drops the session, and its cleanup goes on in the background, so
  // both checks wait for the state instead of looking once.
  EXPECT_TRUE(servers_end());
  EXPECT_TRUE(forwards_become_empty());
}

TEST_F(control_session, screen_size_comes_from_the_first_usable_line) {
  struct Case {
    const char* wm_size;
    std::optional<ScreenSize> expected;
  };
  // The first usable line wins, whether or not an override follows: case two keeps 720x1600. A
  // zero width makes a line unusable, so case three moves on to 1440x3200. Text without a size
  // gives no result, and the start fails.
  const Case cases[] = {
      {"1080x2400", ScreenSize{1080, 2400}},
      {"720x1600\nOverride size: 1080x2400", ScreenSize{720, 1600}},
      {"0x2400\nOverride size: 1440x3200", ScreenSize{1440, 3200}},
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    // The previous case's session removes its forward after it is dropped, without waiting.
    ASSERT_TRUE(forwards_become_empty()) << c.wm_size;
    phone->set_wm_size(c.wm_size);
    // Clearing the record keeps launches of earlier cases out of the check that a refused start
    // launched nothing.
    server->clear_record();
    auto session = start();
    if (!c.expected) {
      ASSERT_FALSE(session) << c.wm_size;
      EXPECT_EQ(session.error().text(),
                "video stream did not become ready: unable to determine Android screen size");
      // Refused before any port, forward or server.
      EXPECT_TRUE(server->record().launches.empty());
      EXPECT_TRUE(forwards().empty());
      continue;
    }
    ASSERT_TRUE(session) << c.wm_size << ": " << session.error().text();
    EXPECT_EQ(session->screen(), *c.expected) << c.wm_size;
  }
}

TEST_F(control_session, waits_for_a_server_that_listens_late) {
  server->configure([](auto& config) { config.startup_delay = 500ms; });
  // The clock is read before the start, so the 500 ms delay is a lower bound for the measured
  // time. No upper bound is checked, since a busy machine may take far longer.
  const auto began = Clock::now();
  auto session = start();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_GE(Clock::now() - began, 500ms);
}

TEST_F(control_session, gives_up_on_a_server_that_never_listens) {
  server->configure([](auto& config) { config.never_listen = true; });
  const auto limits = quick_session_limits();
  const auto began = Clock::now();
  auto session = start(limits);
  // The time is taken right after the start returns, so that the checks below do not add to it.
  const auto took = Clock::now() - began;
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "video stream did not become ready: persistent Android text control did not become "
            "ready");
  // The readiness limit given ended it: not sooner, and not at the default limit.
  EXPECT_GE(took, limits.readiness);
  EXPECT_LT(took, ControlSessionLimits{}.readiness);
  // The server was stopped and its forward removed before the start returned.
  EXPECT_TRUE(forwards().empty());
  EXPECT_TRUE(servers_end());
}

TEST_F(control_session, fails_at_the_first_probe_after_the_server_exits) {
  server->configure([](auto& config) { config.exit_at_once = true; });
  // A readiness limit far beyond what the start takes even on a busy machine: ending before it
  // shows that the server's exit, not the limit, ended the wait.
  const auto limits = generous_session_limits();
  const auto began = Clock::now();
  auto session = start(limits);
  ASSERT_FALSE(session);
  // This compares the detail alone; text() would put "video stream did not become ready: " in
  // front of it.
  EXPECT_EQ(session.error().detail, "persistent Android text control did not become ready");
  EXPECT_LT(Clock::now() - began, limits.readiness);
  EXPECT_TRUE(forwards().empty());
}

TEST_F(control_session, a_new_session_after_a_discarded_one_leaves_one_forward) {
  auto first = start();
  ASSERT_TRUE(first) << first.error().text();
  // The port has to be read now, because the assignment below destroys the session that knows it.
  const auto first_port = first->local_port();
  first = fail(ScrcpyError::process("discarded"));
  auto second = start();
  ASSERT_TRUE(second) << second.error().text();
  // The first session's forward is removed in the background while the second starts, so two
  // forwards may be listed for a while.
  EXPECT_TRUE(async::testing::eventually([&] { return forwards().size() == 1; }));
  const auto listed = forwards();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].find("tcp:" + std::to_string(second->local_port())), std::string::npos);
  // The space after the port ends the number: without it, a search for port 2718 would also match
  // a line with tcp:27183.
  EXPECT_EQ(listed[0].find("tcp:" + std::to_string(first_port) + " "), std::string::npos);
}

TEST_F(control_session, clipboard_texts_of_the_phone_reach_subscribers) {
  auto session = start();
  ASSERT_TRUE(session) << session.error().text();
  // Subscribing comes before the clipboard change, so the text cannot be published while nobody is
  // listening.
  auto subscriber = session->subscribe_clipboard_events();
  ASSERT_EQ(server->set_device_clipboard("copied on the phone"), 1);
  const auto received = run(subscriber.recv());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "copied on the phone");

  // An oversize message ends the reader with its reason.
  ASSERT_EQ(server->send_device_bytes(std::string("\0\0\x04\0\x01", 5)), 1);
  // The five bytes just sent are a type byte of 0 and a big-endian length of 0x00040001, which is
  // 262145. No text follows them, so the reader must refuse the message on its length alone. The
  // explicit count of 5 keeps the zero bytes in the string.
  auto status = session->reader_status();
  // The status holds no value while the reader runs and gets its reason when the reader ends,
  // which happens on another path than this thread.
  ASSERT_TRUE(async::testing::eventually([&] { return status.borrow()->has_value(); }));
  EXPECT_EQ(*status.borrow(), std::optional<std::string>("clipboard-too-large"));
}

} // namespace
} // namespace kavro::mirror::testing
