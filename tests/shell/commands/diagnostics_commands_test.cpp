/*
 * Tests the commands that derive the machine fingerprint and write diagnostic records below the
 * runtime root. The fixture supplies a temporary root, a clock set by hand, a fixed process number
 * and a profile, so the written files can be compared byte for byte. Most tests call the functions
 * directly with that environment; the last registers them and goes through the bridge, to cover
 * the reading of arguments and the form of the replies.
 */
#include "core/crypto.hpp"
#include "core/uuid.hpp"
#include "shell/commands/detail/diagnostics_commands.hpp"
#include "shell/commands/shell_commands.hpp"
#include "tests/shell/commands/command_harness.hpp"
#include "tests/support/temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;
using testing::error_text;

// Gives a moment on 2 January 2026, UTC, as midnight plus an offset. Taking nanoseconds lets
// callers pass hours down to milliseconds without a cast; `at(23h)` is written to a record as
// `2026-01-02T23:00:00+00:00`.
WallTime at(std::chrono::nanoseconds since_midnight) {
  using namespace std::chrono;
  return WallTime(sys_days(year(2026) / 1 / 2)) + since_midnight;
}

// The environment holds pointers to the slot, the profile and the clock, so a test can change one
// of them after `SetUp` and the next call sees it. `root` is built from `temp` and has to stay
// declared after it.
class Diagnostics : public testing::CommandHarness {
protected:
  void SetUp() override {
    stdfs::create_directories(root / "logs");
    ASSERT_TRUE(slot.set(root));
    environment.root_slot = &slot;
    environment.profile = &profile;
    environment.clock = &clock;
    environment.pid = 4242;
  }

  kavro::testing::TempFolder temp;
  stdfs::path root = temp / "Kavro";
  RuntimeRootSlot slot;
  Profile profile{.server_url = "https://cloud.test",
                  .organization = "Kavro Org",
                  .identifier = "test",
                  .instance_address = "test"};
  ManualClock clock{at(std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5) +
                       std::chrono::milliseconds(123))};
  DiagnosticsEnvironment environment;
};

TEST_F(Diagnostics, machine_fingerprint_creates_the_identifier_once_and_then_answers_the_same) {
  const stdfs::path file = root / "credentials/machine-id";
  auto first = machine_fingerprint(slot);
  ASSERT_TRUE(first) << first.error().message;
  const std::string identifier = read_file(file);
  // 36 characters is exactly a UUID with its hyphens, so the file holds no trailing newline.
  ASSERT_EQ(identifier.size(), 36u);
  auto parsed = Uuid::parse(identifier);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 4);
  EXPECT_EQ(parsed->to_string(), identifier);
  // The fingerprint is a hash over a fixed prefix and the identifier. SHA-256 gives 32 bytes,
  // hence the 64 hex digits checked next.
  EXPECT_EQ(*first, crypto::sha256_hex("kavro-machine:" + identifier));
  EXPECT_EQ(first->size(), 64u);

  EXPECT_EQ(machine_fingerprint(slot), first);
  // White space around the identifier is left out of the hash, so a file that was edited by hand
  // still gives the same fingerprint. The file must also stay as it was, not be written back
  // trimmed.
  write_file(file, "  \t" + identifier + "\r\n\n");
  EXPECT_EQ(machine_fingerprint(slot), first);
  EXPECT_EQ(read_file(file), "  \t" + identifier + "\r\n\n");
}

TEST_F(Diagnostics, machine_fingerprint_reports_what_keeps_it_from_the_identifier) {
  RuntimeRootSlot unset;
  EXPECT_EQ(machine_fingerprint(unset).error().message, kRuntimeNotInitialized);

  // With a plain file in the folder's place the identifier cannot be stored. Only the presence of
  // a message is checked here, not its wording.
  write_file(root / "credentials", "a file where the folder belongs");
  auto blocked = machine_fingerprint(slot);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().message.empty());
  stdfs::remove(root / "credentials");

  // The folder is usable again, but a directory now sits where the file belongs. Each obstacle is
  // removed before the next is set up, so that each failure has one cause.
  stdfs::create_directories(root / "credentials/machine-id");
  auto directory = machine_fingerprint(slot);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory");
  stdfs::remove(root / "credentials/machine-id");

  // The byte C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the file is not
  // valid UTF-8.
  write_file(root / "credentials/machine-id", "\xC3\x28");
  EXPECT_EQ(machine_fingerprint(slot).error().message, kInvalidUtf8Stream);
}

TEST_F(Diagnostics, client_ready_writes_its_record_pretty_with_keys_in_byte_order) {
  ASSERT_TRUE(development_client_ready(environment));
  // The record has an indent of two spaces and no newline at its end. The clock's 123 milliseconds
  // appear as `.123`.
  EXPECT_EQ(read_file(root / "logs/frontend-ready.json"),
            "{\n  \"frontendReady\": true,\n  \"nativeBridgeReady\": true,\n  \"pid\": 4242,\n"
            "  \"time\": \"2026-01-02T03:04:05.123+00:00\"\n}");
}

TEST_F(Diagnostics, verification_records_the_counts_and_the_profiles_service) {
  clock.set_utc(at(std::chrono::hours(23)));
  // The first count is the largest 64-bit unsigned value, 2^64 - 1, which must come out in full
  // digits and neither negative nor rounded. A count of zero still reports its data as loaded. At
  // a whole second the time is written without a fraction.
  ASSERT_TRUE(development_verification(environment, 18446744073709551615u, 0));
  EXPECT_EQ(read_file(root / "logs/account-verification.json"),
            "{\n  \"accountCount\": 18446744073709551615,\n  \"accountDataLoaded\": true,\n"
            "  \"groupCount\": 0,\n  \"groupDataLoaded\": true,\n  \"loggedIn\": true,\n"
            "  \"organization\": \"Kavro Org\",\n  \"pid\": 4242,\n"
            "  \"server\": \"https://cloud.test\",\n  \"time\": \"2026-01-02T23:00:00+00:00\"\n}");
}

TEST_F(Diagnostics, network_record_accepts_only_calls_to_the_profiles_api_and_health_paths) {
  struct Case {
    std::string method;
    std::string origin;
    std::string path;
    bool recorded;
  };
  const std::string server = profile.server_url;
  // The path limit shows in the pair of long paths: `/api/v1/` has 8 bytes, so 292 more make 300
  // and pass, while 293 make 301 and fail. The origin must equal the profile's text exactly; a
  // trailing slash or capitals in the host are enough to refuse it.
  const Case cases[] = {
      {"GET", server, "/health/live", true},
      {"POST", server, "/api/v1/hosts", true},
      {"DELETE", server, "/api/v1/", true},
      {"PATCHING", server, "/api/v1/x", true},
      {"GET", server, "/api/v1/" + std::string(292, 'a'), true},
      {"GET", server, "/api/v1/" + std::string(293, 'a'), false},
      {"GET", server, "/health/live/", false},
      {"GET", server, "/api/v1", false},
      {"GET", server, "/api/v2/hosts", false},
      {"GET", server, "/api/v1/hosts?token=secret", false},
      {"GET", server, "/api/v1/hosts#top", false},
      {"GET", server, "/api/v1/a\nb", false},
      {"GET", server, "/api/v1/a\rb", false},
      {"PATCHING!", server, "/api/v1/x", false},
      {"GET", server + "/", "/api/v1/x", false},
      {"GET", "https://CLOUD.test", "/api/v1/x", false},
      {"GET", "", "/api/v1/x", false},
  };
  std::size_t lines = 0;
  for (const Case& c : cases) {
    const Status recorded =
        development_network_record(environment, c.method, c.origin, c.path, 200);
    EXPECT_EQ(recorded.has_value(), c.recorded) << c.method << " " << c.origin << " " << c.path;
    if (!recorded) {
      EXPECT_EQ(recorded.error().message, kInvalidNetworkDiagnostic);
    } else {
      ++lines;
    }
    // The log is read again after each case, so a refused call that still wrote a line would show
    // at once.
    const std::string log = read_file(root / "logs/network-targets.jsonl");
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines);
  }
}

TEST_F(Diagnostics, network_record_appends_one_compact_line_per_call_and_keeps_what_was_there) {
  const stdfs::path file = root / "logs/network-targets.jsonl";
  // The file starts with text that has no newline. The first record is appended straight after it,
  // since a record ends its own line but does not begin one.
  write_file(file, "partial line");
  ASSERT_TRUE(
      development_network_record(environment, "GET", profile.server_url, "/health/live", 0));
  ASSERT_TRUE(
      development_network_record(environment, "POST", profile.server_url, "/api/v1/x", 599));
  EXPECT_EQ(read_file(file),
            "partial line"
            R"({"method":"GET","origin":"https://cloud.test","path":"/health/live","pid":4242,)"
            R"("status":0,"time":"2026-01-02T03:04:05.123+00:00"})"
            "\n"
            R"({"method":"POST","origin":"https://cloud.test","path":"/api/v1/x","pid":4242,)"
            R"("status":599,"time":"2026-01-02T03:04:05.123+00:00"})"
            "\n");
}

TEST_F(Diagnostics, every_record_needs_the_runtime_root) {
  RuntimeRootSlot unset;
  environment.root_slot = &unset;
  EXPECT_EQ(development_client_ready(environment).error().message, kRuntimeNotInitialized);
  EXPECT_EQ(development_verification(environment, 1, 1).error().message, kRuntimeNotInitialized);
  // The origin and path here would be refused as well, so this also fixes the order: the root is
  // checked before the arguments.
  EXPECT_EQ(development_network_record(environment, "GET", "x", "y", 1).error().message,
            kRuntimeNotInitialized);
}

TEST_F(Diagnostics, the_commands_read_their_arguments_and_answer_null_or_the_error) {
  ASSERT_TRUE(register_shell_commands(registry, {.diagnostics = environment}));
  EXPECT_EQ(call("development_client_ready"), Reply::success("null"));
  EXPECT_EQ(call("development_verification", R"({"accounts":3,"groups":1})"),
            Reply::success("null"));
  // A negative count fails while the arguments are read, before any record is written.
  EXPECT_EQ(error_text(call("development_verification", R"({"accounts":3,"groups":-1})")),
            "invalid args `groups` for command `development_verification`: invalid value: integer "
            "`-1`, expected u64");
  // Left open after the comma, so that each call below can add its own status and the closing
  // brace.
  const std::string record =
      R"({"method":"GET","origin":"https://cloud.test","path":"/health/live",)";
  // 65535 is the largest 16-bit value and is accepted: the status is bounded by its type, not by
  // the range of HTTP codes. The next call, one higher, is refused.
  EXPECT_EQ(call("development_network_record", record + R"("status":65535})"),
            Reply::success("null"));
  EXPECT_EQ(error_text(call("development_network_record", record + R"("status":65536})")),
            "invalid args `status` for command `development_network_record`: invalid value: "
            "integer `65536`, expected u16");
  // These arguments all read well; it is the handler that refuses the origin, so its text arrives
  // without the `invalid args` prefix.
  EXPECT_EQ(error_text(call("development_network_record",
                            R"({"method":"GET","origin":"x","path":"/health/live","status":1})")),
            kInvalidNetworkDiagnostic);
  const Reply fingerprint = call("machine_fingerprint");
  ASSERT_TRUE(fingerprint.ok);
  EXPECT_EQ(fingerprint.json, "\"" + *machine_fingerprint(slot) + "\"");
  EXPECT_TRUE(stdfs::exists(root / "logs/frontend-ready.json"));
  EXPECT_TRUE(stdfs::exists(root / "logs/account-verification.json"));
}

} // namespace
} // namespace kavro::shell
