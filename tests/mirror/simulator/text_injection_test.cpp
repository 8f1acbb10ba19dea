// Typing and pasting through the application window's own sessions.
#include "mirror/control_messages.hpp"
#include "mirror/text_injection.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace kavro::mirror::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each case sends texts through a session registry of its own and then looks at three places: the
// control messages the server read, the key presses the phone received, and the registry's entry
// for the phone.
class text_injection : public MirrorSimulator {
public:
  // A session already registered for the serial is reused; otherwise one is started and
  // registered. The write deadline is read at each call, so a case can shorten it before it
  // injects.
  Status inject(std::string text, bool paste) {
    return run(inject_text_via_session(
        sessions, push_locks, adb(), server_file(), serial, std::move(text), paste,
        {.session_limits = generous_session_limits(), .write_deadline = write_deadline}));
  }
  // Long, but where a case waits for an acknowledgement that never comes.
  std::chrono::milliseconds write_deadline = kavro::testing::kGenerousLimit;
  // Gives null when the phone has no entry.
  std::shared_ptr<LocalControlSession> registered() { return run(sessions.find(serial)); }

  LocalControlSessionMap sessions{async::default_runtime()};
};

TEST_F(text_injection, typing_writes_one_text_message_and_runs_no_adb_command) {
  ASSERT_TRUE(inject("abc", false));
  // A finished write does not mean that the server has read the message yet, so the record is
  // awaited.
  ASSERT_TRUE(server->wait_for([](const auto& r) { return r.controls.size() == 1; },
                               kavro::testing::kHang));
  // The message is a type byte of 1, the length 3 in four big-endian bytes, then the text: 1 + 4 +
  // 3 = 8. The literal is split after \x03 because "abc" are hexadecimal digits and would be taken
  // into the escape.
  EXPECT_EQ(server->record().controls[0].bytes, std::string("\x01\0\0\0\x03"
                                                            "abc",
                                                            8));
  EXPECT_EQ(phone->record().inputs.size(), 0u);
  EXPECT_NE(registered(), nullptr);
}

TEST_F(text_injection, paste_sets_the_clipboard_then_presses_the_paste_key) {
  // Typing first opens the session, so that its clipboard sequence can be read before the paste
  // raises it.
  ASSERT_TRUE(inject("x", false));
  const auto session = registered();
  ASSERT_NE(session, nullptr);
  const std::uint64_t before = session->session.clipboard_sequence();

  const auto began = Clock::now();
  ASSERT_TRUE(inject("abc", true));
  EXPECT_GE(Clock::now() - began, kPasteKeyPause);
  // No wait is needed here: the paste returns only after the server has acknowledged the clipboard
  // message, so the server has already read it.
  const auto controls = server->record().controls;
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[1].type, kSetClipboard);
  // The message only sets the clipboard and does not ask the server to paste. The paste comes from
  // the key press sent through adb, so a single press is counted and the server's own paste text
  // stays empty.
  EXPECT_FALSE(controls[1].paste);
  EXPECT_EQ(controls[1].sequence, before + 1);
  EXPECT_EQ(server->record().clipboard, "abc");
  EXPECT_TRUE(server->record().pasted.empty());
  EXPECT_EQ(paste_keys(), 1u);
  // The same session serves the next control.
  EXPECT_EQ(registered(), session);
}

TEST_F(text_injection, refused_text_takes_the_session_out_of_the_registry) {
  struct Case {
    std::string text;
    bool paste;
    const char* error;
  };
  // The bound for typed text lies between 65535 bytes, which the end of this case sends, and
  // 65536, which is refused.
  const Case cases[] = {
      {"", false, "process error: invalid text"},
      {std::string(65536, 'a'), false, "process error: invalid text"},
      {"", true, "process error: invalid clipboard text"},
  };
  for (const auto& c : cases) {
    // Each refusal removes the session it was tried on, so the next text has to start a new one.
    // That is why the launches grow by one per case, even though no control message is written.
    const auto launches = server->record().launches.size();
    const auto refused = inject(c.text, c.paste);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message, c.error);
    EXPECT_EQ(registered(), nullptr) << c.error;
    EXPECT_EQ(server->record().launches.size(), launches + 1) << c.error;
  }
  EXPECT_TRUE(server->record().controls.empty());
  ASSERT_TRUE(inject(std::string(65535, 'b'), false));
  EXPECT_NE(registered(), nullptr);
}

TEST_F(text_injection, paste_with_a_wrong_acknowledgement_times_out) {
  // The acknowledgement arrives but carries another sequence number, so it does not count as the
  // answer to this clipboard message.
  server->configure([](auto& config) { config.ack = scrcpy::AckMode::wrong_sequence; });
  // The wait can only end at this deadline, so it is kept short.
  write_deadline = 500ms;
  const auto failed = inject("abc", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "video stream did not become ready: persistent text control timed out");
  // The key must not be pressed without a matching acknowledgement, since the phone could then
  // paste whatever its clipboard held before.
  EXPECT_EQ(paste_keys(), 0u);
  EXPECT_EQ(registered(), nullptr);
}

TEST_F(text_injection, failed_start_leaves_the_registry_unchanged) {
  server->configure([](auto& config) { config.exit_at_once = true; });
  const auto failed = inject("abc", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "video stream did not become ready: persistent Android text control did not become "
            "ready");
  EXPECT_EQ(registered(), nullptr);
}

TEST_F(text_injection, failure_leaves_a_replacement_session_registered) {
  ASSERT_TRUE(inject("first", false));
  // Holding this pointer keeps the old session alive after its removal. Its address therefore
  // cannot be reused for the replacement, and comparing the two pointers is meaningful.
  const auto first = registered();
  // Another caller replaced the entry meanwhile (the preview restarted the phone's session).
  run(sessions.remove(serial));
  ASSERT_TRUE(inject("second", false));
  const auto replacement = registered();
  ASSERT_NE(replacement, first);
  // A failure on the old session removes nothing: the entry is no longer that session.
  run(sessions.remove_if_same(serial, first));
  EXPECT_EQ(registered(), replacement);
}

} // namespace
} // namespace kavro::mirror::testing
