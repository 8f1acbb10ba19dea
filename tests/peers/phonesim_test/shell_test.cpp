// The emulated shell through the real adb client and server: protocol v2 (separate streams and
// the exit status), the legacy stream, quoting, and the shell fault knobs.

#include "tests/peers/phonesim_test/phonesim_fixture.hpp"

#include <gmock/gmock.h>

namespace kavro::phonesim::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Runs commands through the host's adb against an emulated phone and checks both ends: what the
// client got back, and what the phone noted in its record. Each test adds its own phone, sends
// commands with shell() and passes each result to expect_runs together with a ShellCase. The
// record is read after the commands have run, and its entries are found by position, so the order
// in which a test sends its commands is part of what it checks. Further tests reuse this path with
// another feature list, an added command and injected faults.
struct ShellCase {
  std::vector<std::string> words;
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Uses EXPECT throughout, so one bad run shows every field that differs. `words` is not looked at,
// which is why callers that send the command themselves leave it as {}.
void expect_runs(const RunResult& result, const ShellCase& expected) {
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(result.err, expected.err);
  EXPECT_EQ(result.exit_code, expected.exit_code);
}

TEST_F(phonesim_adb, shell_v2_carries_output_streams_and_exit_status) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // Two bytes here and none in empty.jar give `test -s` a filled, an empty and an absent file to
  // tell apart: 0, 1 and 1.
  ASSERT_TRUE(phone->files().write("/data/local/tmp/full.jar", "PK"));
  ASSERT_TRUE(phone->files().write("/data/local/tmp/empty.jar", ""));
  const std::vector<ShellCase> cases{
      {{"echo", "hi"}, "hi\n", "", 0},
      {{"exit", "3"}, "", "", 3},
      {{"getprop", "ro.product.model"}, "Phonesim_One\n", "", 0},
      {{"getprop", "no.such.property"}, "\n", "", 0},
      {{"wm", "size"}, "Physical size: 1080x2400\n", "", 0},
      {{"test", "-s", "/data/local/tmp/full.jar"}, "", "", 0},
      {{"test", "-s", "/data/local/tmp/empty.jar"}, "", "", 1},
      {{"test", "-s", "/data/local/tmp/absent.jar"}, "", "", 1},
      {{"frobnicate", "--now"}, "", "/system/bin/sh: frobnicate: inaccessible or not found\n", 127},
      // One argument: adb sends it as it stands, and the phone's shell unquotes it.
      {{"'echo' 'it'\\''s' \"two  blanks\" back\\ slash"}, "it's two  blanks back slash\n", "", 0},
      {{"echo 'open"}, "", "/system/bin/sh: syntax error: unterminated quoted string\n", 1},
      {{"echo", "a;", "echo", "b"}, "", "/system/bin/sh: syntax error: ';' is not emulated\n", 1},
      {{"input", "tap", "100"}, "", "Error: Invalid arguments for command: tap\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    expect_runs(shell(*phone, c.words), c);
  }
  const auto record = phone->record();
  // Commands that were refused or not found are recorded too, one entry each. This has to stop the
  // test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(record.shell.size(), cases.size());
  EXPECT_TRUE(record.shell.front().v2);
  EXPECT_THAT(record.services.front(), StartsWith("shell,v2,"));
  // The words {"echo", "hi"} reach the phone as one line, joined by a blank.
  EXPECT_EQ(record.shell.front().line, "echo hi");
  // Entry 9 is the tenth case, the single argument with mixed quoting; a case inserted before it
  // shifts this index. 'it' then \' then 's' join into one word, and the two blanks survive inside
  // double quotes.
  EXPECT_THAT(record.shell[9].args, ElementsAre("echo", "it's", "two  blanks", "back slash"));
}

TEST_F(phonesim_adb, records_assignments_and_input_commands) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // The leading NAME=value word must end up in `env`, leaving `args` to start at "echo".
  expect_runs(shell(*phone, {"CLASSPATH=/data/local/tmp/x.jar", "echo", "started"}),
              {{}, "started\n", "", 0});
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"input", "tap", "100", "200"},
                                             {"input", "swipe", "10", "20", "10", "20", "50"},
                                             {"'input' 'text' 'hello%sworld'"},
                                             {"input", "keyevent", "279"}}) {
    // A successful input command prints nothing, so its effect can be seen only in the record.
    expect_runs(shell(*phone, words), {{}, "", "", 0});
  }
  const auto record = phone->record();
  EXPECT_THAT(record.shell.front().env, ElementsAre(Pair("CLASSPATH", "/data/local/tmp/x.jar")));
  EXPECT_THAT(record.shell.front().args, ElementsAre("echo", "started"));
  // The echo above is a shell entry but not an input, hence four and not five.
  ASSERT_EQ(record.inputs.size(), 4U);
  EXPECT_EQ(record.inputs[0].verb, "tap");
  EXPECT_THAT(record.inputs[0].args, ElementsAre("100", "200"));
  EXPECT_THAT(record.inputs[1].args, ElementsAre("10", "20", "10", "20", "50"));
  // "%s" is recorded as it was sent, not turned into a blank.
  EXPECT_THAT(record.inputs[2].args, ElementsAre("hello%sworld"));
  EXPECT_EQ(record.inputs[3].verb, "keyevent");
}

TEST_F(phonesim_adb, legacy_shell_when_the_phone_lacks_shell_v2) {
  DeviceConfig config;
  // Replaces the feature list with one that lacks shell_v2; that makes adb choose the service
  // checked below as "shell:".
  config.features = {"cmd"};
  auto phone = add_phone(config);
  ASSERT_NE(phone, nullptr);
  // One raw stream: no exit status, and error output mixed into it.
  expect_runs(shell(*phone, {"echo", "hi"}), {{}, "hi\n", "", 0});
  // The 3 has no way back to the client, so adb ends with 0.
  expect_runs(shell(*phone, {"exit", "3"}), {{}, "", "", 0});
  // Over v2 an unknown command gave its text in `err` and status 127; here the text is in `out`
  // and the status reads 0.
  expect_runs(shell(*phone, {"nosuch"}),
              {{}, "/system/bin/sh: nosuch: inaccessible or not found\n", "", 0});
  const auto record = phone->record();
  EXPECT_THAT(record.services.front(), StartsWith("shell:"));
  EXPECT_FALSE(record.shell.front().v2);
}

TEST_F(phonesim_adb, added_commands_run_with_the_phone_at_hand) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // args() counts the command itself as word 0, so for "pm path com.example" at(2) is the package
  // name. The returned 4 becomes the exit status the client sees.
  phone->add_command("pm", [](CommandIo& io) {
    io.out("package:" + io.args().at(2) + "\n");
    io.err(io.device().property("ro.product.brand").value_or("?") + "\n");
    return 4;
  });
  expect_runs(shell(*phone, {"pm", "path", "com.example"}),
              {{}, "package:com.example\n", "kavro\n", 4});
}

TEST_F(phonesim_adb, shell_faults_change_status_delay_and_stall) {
  auto phone = add_phone();
  ASSERT_NE(phone, nullptr);
  // The text given is shorter than the command it hits. With times = 1 the first run gets status 5
  // and the second its normal 0; the output is 33 both times, as this fault touches just the
  // status.
  phone->set_shell_fault("getprop ro.build", Fault{.exit_code = 5, .times = 1});
  expect_runs(shell(*phone, {"getprop", "ro.build.version.sdk"}), {{}, "33\n", "", 5});
  expect_runs(shell(*phone, {"getprop", "ro.build.version.sdk"}), {{}, "33\n", "", 0});

  phone->set_shell_fault("echo late", Fault{.delay = std::chrono::milliseconds(300)});
  // Only a lower bound is checked, since the trip through adb adds an unknown time to the 300 ms.
  // The steady clock keeps a change of the system time from upsetting it.
  const auto started = std::chrono::steady_clock::now();
  expect_runs(shell(*phone, {"echo", "late"}), {{}, "late\n", "", 0});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  phone->set_shell_fault("echo never", Fault{.stall = true});
  // The 500 ms limit is what ends the wait; the command itself gives no answer.
  const auto stalled = shell(*phone, {"echo", "never"}, std::chrono::milliseconds(500));
  EXPECT_TRUE(stalled.timed_out);
  EXPECT_EQ(stalled.out, "");
  // The stalled command ends when its stream goes; the phone stays usable.
  expect_runs(shell(*phone, {"echo", "after"}), {{}, "after\n", "", 0});
}

} // namespace
} // namespace kavro::phonesim::testing
