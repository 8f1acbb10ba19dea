#include "shell/detail/host_diagnostics.hpp"
#include "tests/shell/writer_probe.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::health_counts;
using testing::is_health;
using testing::lines_of;
using testing::without_health;
using testing::writer_options;
using testing::WriterProbe;

WallTime at_millis(std::int64_t millis) {
  return WallTime(std::chrono::milliseconds(millis));
}

TEST(EventLine, is_millis_name_in_brackets_and_compact_json_sorted_at_every_depth) {
  const json::Value details = json::Value::parse(
      R"({"serial":"emulator-5554","event":{"y":2,"x":1,"path":[{"b":true,"a":null}]},"at":1.5})");
  EXPECT_EQ(
      format_event_line(at_millis(1700000000123), "CONTROL_ADB_FALLBACK", details),
      "1700000000123 [CONTROL_ADB_FALLBACK] "
      R"({"at":1.5,"event":{"path":[{"a":null,"b":true}],"x":1,"y":2},"serial":"emulator-5554"})");
  // Whole milliseconds: the nanoseconds below one millisecond are dropped.
  EXPECT_EQ(format_event_line(WallTime(1999999ns), "A", json::Value()), "1 [A] null");
  EXPECT_EQ(format_event_line(at_millis(-5), "EARLY", json::Value::object()), "0 [EARLY] {}");
  EXPECT_EQ(health_line(at_millis(42), 7),
            R"(42 [DIAGNOSTIC_HEALTH] {"dropped_diagnostic_logs":7})");
}

class HostDiagnostics : public ::testing::Test {
protected:
  kavro::testing::TempFolder temp;
  stdfs::path endpoint = temp / "adb";
  stdfs::path file = endpoint / "host/logs/shared-host-diagnostics.log";
};

TEST_F(HostDiagnostics, creates_its_folder_and_appends_event_lines_with_health_lines) {
  {
    // The line is queued while the writer waits at its first pass, so that it is the first thing
    // taken however late a busy machine runs the writer; health lines then follow on the clock.
    WriterProbe probe(/*paused=*/true);
    HostDiagnosticsLog log(endpoint, writer_options(10ms, probe.hook()));
    ASSERT_TRUE(probe.wait_for_passes(1));
    log.offer(format_event_line(at_millis(5), "CAPTURE_START", {{"serial", "a"}}));
    probe.resume();
    ASSERT_TRUE(eventually([&] { return health_counts(lines_of(file)).size() >= 2; }));
  }
  const auto lines = lines_of(file);
  EXPECT_EQ(lines.front(), R"(5 [CAPTURE_START] {"serial":"a"})");
  for (const auto count : health_counts(lines))
    EXPECT_EQ(count, 0u);
}

TEST_F(HostDiagnostics, health_follows_a_line_only_once_a_whole_interval_has_passed) {
  ManualClock clock;
  WriterProbe probe;
  // Waits never run out within the test; only the manual clock moves.
  DiagnosticsWriterOptions slow = writer_options(1h, probe.hook());
  slow.clock = &clock;
  HostDiagnosticsLog log(endpoint, slow);
  ASSERT_TRUE(probe.wait_for_passes(1));

  clock.advance(30min); // half an interval after the writer started
  log.offer("half");
  ASSERT_TRUE(probe.wait_for_passes(2));
  clock.advance(60min); // one and a half intervals
  log.offer("one and a half");
  ASSERT_TRUE(eventually([&] { return lines_of(file).size() == 3; }));
  const auto lines = lines_of(file);
  EXPECT_EQ(lines[0], "half");
  EXPECT_EQ(lines[1], "one and a half");
  EXPECT_TRUE(is_health(lines[2])) << lines[2];
}

TEST_F(HostDiagnostics, full_channel_drops_one_line_and_the_next_health_line_counts_it) {
  WriterProbe probe(/*paused=*/true);
  HostDiagnosticsLog log(endpoint, writer_options(20ms, probe.hook()));
  ASSERT_TRUE(probe.wait_for_passes(1));
  for (int i = 0; i < 8193; ++i)
    log.offer("event " + std::to_string(i));
  EXPECT_EQ(log.dropped(), 1u);

  probe.resume();
  ASSERT_TRUE(eventually([&] {
    const auto lines = lines_of(file);
    return without_health(lines).size() == 8192 && !health_counts(lines).empty();
  }));
  const auto lines = lines_of(file);
  EXPECT_EQ(without_health(lines).back(), "event 8191");
  for (const auto count : health_counts(lines))
    EXPECT_EQ(count, 1u);
}

TEST_F(HostDiagnostics, without_an_endpoint_nothing_is_created_and_lines_are_counted) {
  HostDiagnosticsLog log(std::nullopt, writer_options(10ms));
  log.offer("lost");
  ASSERT_TRUE(eventually([&] { return log.dropped() >= 1; }));
  log.offer("also lost");
  EXPECT_TRUE(eventually([&] { return log.dropped() == 2; }));
  EXPECT_TRUE(stdfs::is_empty(temp.path()));
}

TEST_F(HostDiagnostics, writer_whose_writes_fail_goes_on_and_counts_every_lost_line) {
  stdfs::create_directories(file.parent_path());
  stdfs::create_symlink("/dev/full", file); // opens fine, every write fails (ENOSPC)
  HostDiagnosticsLog log(endpoint, writer_options(10ms));
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i)
    log.offer(std::string(100, 'x'));
  EXPECT_TRUE(eventually([&] { return log.dropped() == static_cast<std::uint64_t>(kLines); }))
      << log.dropped();
  // The writer is still there: a later line is taken, and lost and counted like the others.
  log.offer("later");
  EXPECT_TRUE(eventually([&] { return log.dropped() == kLines + 1u; }));
}

} // namespace
} // namespace kavro::shell
