/*
 * Tests the shared diagnostics log, from the check on a single line up to a writer whose disk
 * refuses everything. Lines pass through append into a queue and reach the file later, so the
 * fixture cases poll the file or the drop count instead of looking once. The writer puts health
 * lines of its own, each with a drop count, among the appended ones, and the cases separate the
 * two kinds before comparing. The failure cases block the queue, the open or the writes, and check
 * that lost lines show up in dropped().
 */
#include "shell/shared_diagnostics.hpp"
#include "tests/shell/writer_probe.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavro::shell {
namespace {

namespace stdfs = std::filesystem;
using testing::eventually;
using testing::health_counts;
using testing::is_health;
using testing::lines_of;
using testing::without_health;
using testing::WriterProbe;

class SharedDiagnostics : public ::testing::Test {
protected:
  void SetUp() override { stdfs::create_directories(root / "logs"); }

  static DiagnosticsWriterOptions fast(std::function<void()> at_each_pass = {}) {
    return testing::writer_options(std::chrono::milliseconds(20), std::move(at_each_pass));
  }

  kavro::testing::TempFolder temp;
  // Members initialise in declaration order, and root is built from temp and file from root, so
  // these three must keep their order.
  stdfs::path root = temp / "root";
  stdfs::path file = root / "logs/shared-diagnostics.log";
};

TEST(DiagnosticLine, accepts_one_to_65536_bytes_without_line_breaks) {
  // The length limit is inclusive: 65536 bytes pass and 65537 do not. A line break is refused at
  // the start, in the middle or at the end, while tabs and other control bytes pass.
  const std::pair<std::string, bool> cases[] = {
      {"x", true},
      {std::string(65536, 'x'), true},
      {std::string(65537, 'x'), false},
      {"", false},
      {"a\nb", false},
      {"trailing\r", false},
      {"\rleading", false},
      {"tab\tand\x01control", true},
  };
  for (const auto& [line, accepted] : cases) {
    const Status checked = check_diagnostic_line(line);
    EXPECT_EQ(checked.has_value(), accepted) << line.size() << " bytes";
    if (!accepted) {
      EXPECT_EQ(checked.error().message, kInvalidDiagnosticLine);
    }
  }
}

TEST(AppendSharedDiagnostic, checks_the_line_first_and_then_needs_the_runtime_root) {
  // The slot is unset for both calls, so the empty line has two faults. Getting the line error for
  // it proves that the line is checked before the root.
  const RuntimeRootSlot unset;
  const Status invalid = append_shared_diagnostic("", unset);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, kInvalidDiagnosticLine);
  const Status early = append_shared_diagnostic("a line", unset);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, kRuntimeNotInitialized);
}

TEST_F(SharedDiagnostics, appends_lines_unchanged_between_health_lines) {
  SharedDiagnosticsLog log(root, fast());
  ASSERT_TRUE(log.append("front\tend line"));
  ASSERT_TRUE(log.append("second"));
  // Waiting for the third health line makes the checks below cover later reports as well as the
  // opening one.
  ASSERT_TRUE(eventually([&] { return health_counts(lines_of(file)).size() >= 3; }));
  const auto lines = lines_of(file);
  EXPECT_TRUE(is_health(lines.front())) << lines.front();
  EXPECT_EQ(without_health(lines), (std::vector<std::string>{"front\tend line", "second"}));
  for (const auto count : health_counts(lines))
    EXPECT_EQ(count, 0u);
  const std::string text = kavro::testing::read_file(file);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(SharedDiagnostics, full_queue_refuses_one_line_and_the_next_health_line_counts_it) {
  WriterProbe probe(/*paused=*/true);
  SharedDiagnosticsLog log(root, fast(probe.hook()));
  // The paused probe holds the writer inside its pass. Without this wait the writer could still
  // take lines while the loop fills the queue, and the number refused would vary.
  ASSERT_TRUE(probe.wait_for_passes(1));
  int refused = 0;
  for (int i = 0; i < 8193; ++i) {
    const Status appended = log.append("line " + std::to_string(i));
    if (!appended) {
      ++refused;
      EXPECT_EQ(appended.error().message, kDiagnosticQueueFull);
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(log.dropped(), 1u);

  probe.resume();
  ASSERT_TRUE(eventually([&] {
    const auto lines = lines_of(file);
    return without_health(lines).size() == 8192 && !health_counts(lines).empty() &&
           is_health(lines.back());
  }));
  const auto lines = lines_of(file);
  const auto queued = without_health(lines);
  EXPECT_EQ(queued.front(), "line 0");
  EXPECT_EQ(queued.back(), "line 8191");
  // The drop came before the writer was resumed and the count is a running total, so each health
  // line says 1 and later ones do not fall back to 0.
  for (const auto count : health_counts(lines))
    EXPECT_EQ(count, 1u);
}

TEST_F(SharedDiagnostics, writer_that_cannot_open_its_file_stops_and_appends_say_so) {
  stdfs::create_directories(file); // a folder where the log file belongs
  SharedDiagnosticsLog log(root, fast());
  // An append may still be accepted before the writer has found that it cannot open the file, so
  // this retries until the refusal names the stopped writer.
  ASSERT_TRUE(eventually([&] {
    const Status appended = log.append("line");
    return !appended && appended.error().message == kDiagnosticWriterStopped;
  }));
  // The number of retries depends on timing, so only a lower bound holds.
  EXPECT_GE(log.dropped(), 1u);
}

TEST_F(SharedDiagnostics, writer_whose_writes_fail_counts_every_line_it_loses) {
  stdfs::create_symlink("/dev/full", file); // opens fine, every write fails (ENOSPC)
  SharedDiagnosticsLog log(root, fast());
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i)
    (void)log.append(std::string(100, 'x'));
  // Every line was either refused or lost in a failed write; each is counted exactly once.
  ASSERT_TRUE(eventually([&] { return log.dropped() == static_cast<std::uint64_t>(kLines); }))
      << log.dropped();
  // This comes after the exact total has been matched, because a refused line counts as dropped
  // too.
  const Status after = log.append("late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, kDiagnosticWriterStopped);
}

} // namespace
} // namespace kavro::shell
