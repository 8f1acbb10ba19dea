/*
 * Checks how output of child processes is collected, by running small system programs and
 * comparing the bytes, flags and errors that come back. One group goes through whole runs, in the
 * blocking form or as a coroutine, and looks at the size limits, the spawn error and many runs
 * sharing one event loop. The other spawns a child, hands its stdout to a reader inside a
 * coroutine and reads it by line or as a whole. Coroutines pass their results out as values, and
 * the assertions follow once the event loop has finished.
 */
#include "tests/core/process/process_test_support.hpp"
#include "tests/support/waiting.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro::process {
namespace {

using namespace testing;

struct CapCase {
  const char* name;
  const char* target; // "" for stdout, ">&2" for stderr
  int written;
  std::size_t limit;
  OverflowPolicy policy;
  std::size_t kept; // bytes kept when the run succeeds
  bool truncated;
  // When set, `kept` and `truncated` are not looked at: the run gives an error and no output.
  bool refused;
};

class OutputCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutputCapTest, keeps_at_most_the_limit) {
  const auto& param = GetParam();
  // The byte count arrives as `$1`, while the target is pasted into the script, because `>&2` has
  // to be parsed by the shell as a redirection.
  auto command = shell(std::string("head -c \"$1\" /dev/zero ") + param.target,
                       {std::to_string(param.written)});
  RunOptions options{
      .stdout_limit = param.limit, .stderr_limit = param.limit, .overflow = param.policy};
  auto output = run_blocking(std::move(command), options);
  if (param.refused) {
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, ProcessErrorKind::output_too_large);
    EXPECT_EQ(output.error().text(), "output too large");
    return;
  }
  ASSERT_TRUE(output.has_value()) << output.error().text();
  const auto& stream = *param.target == '\0' ? output->standard_output : output->standard_error;
  // /dev/zero yields NUL bytes, so the expected text is that many NULs: 1001 written against a
  // limit of 1000 keeps 1000 and sets the flag.
  EXPECT_EQ(stream.bytes, std::string(param.kept, '\0'));
  EXPECT_EQ(stream.truncated, param.truncated);
  // The rest was read and dropped, so the writer finished normally.
  EXPECT_EQ(output->status, ExitStatus::exited(0));
}

// The pairs 1000 and 1001 pin the boundary: a stream that just fills the limit is neither
// truncated nor refused. 300000 bytes are more than a Linux pipe holds by default, so that writer
// could not finish if reading stopped at the limit.
INSTANTIATE_TEST_SUITE_P(
    Run, OutputCapTest,
    ::testing::Values(
        CapCase{"exactly_at_limit", "", 1000, 1000, OverflowPolicy::truncate, 1000, false, false},
        CapCase{"one_past_limit", "", 1001, 1000, OverflowPolicy::truncate, 1000, true, false},
        CapCase{"far_past_limit_drained", "", 300000, 1000, OverflowPolicy::truncate, 1000, true,
                false},
        CapCase{"stderr_past_limit", ">&2", 5000, 100, OverflowPolicy::truncate, 100, true, false},
        CapCase{"at_limit_not_refused", "", 1000, 1000, OverflowPolicy::fail, 1000, false, false},
        CapCase{"past_limit_refused", "", 1001, 1000, OverflowPolicy::fail, 0, false, true},
        CapCase{"stderr_past_limit_refused", ">&2", 70000, 100, OverflowPolicy::fail, 0, false,
                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Run, refuses_endless_output_by_killing_the_writer) {
  // `yes` never ends by itself, so the run can only return by stopping it; the timeout bounds the
  // test should the limit not do so.
  RunOptions options{.timeout = kavro::testing::kGenerousLimit,
                     .stdout_limit = 4096,
                     .overflow = OverflowPolicy::fail};
  auto output = run_blocking({.program = "/bin/yes"}, options);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ProcessErrorKind::output_too_large);
}

TEST(Run, blocking_form_serves_a_version_probe) {
  auto output = run_blocking({.program = "/bin/echo", .args = {"kavro", "1.0"}});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output.bytes, "kavro 1.0\n");
  EXPECT_FALSE(output->standard_output.truncated);
  EXPECT_TRUE(output->status.success());
}

TEST(Run, a_missing_program_is_a_spawn_failure) {
  auto output = complete(run({.program = "/nonexistent/kavro-probe"}));
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ProcessErrorKind::spawn_failed);
  EXPECT_EQ(output.error().text(), "No such file or directory");
}

// The command is taken by value because the coroutine starts after the caller's temporary is gone;
// `slot` and `done` must outlive the event loop's run. A failed run still counts as done but
// leaves its slot empty, which the comparison of outputs then shows.
boost::asio::awaitable<void> echo_into(Command command, std::string& slot, std::atomic<int>& done) {
  auto output =
      co_await run(std::move(command), RunOptions{.timeout = kavro::testing::kGenerousLimit});
  if (output)
    slot = output->standard_output.bytes;
  ++done;
}

TEST(Run, many_children_at_once_on_a_threaded_runtime) {
  boost::asio::io_context context;
  constexpr int kChildren = 24;
  // Sized up front, so the references handed to the coroutines stay valid; each writes its own
  // element and needs no lock.
  std::vector<std::string> outputs(kChildren);
  std::atomic<int> done = 0;
  for (int i = 0; i < kChildren; ++i) {
    boost::asio::co_spawn(context,
                          echo_into(shell("echo $1", {std::to_string(i)}), outputs[i], done),
                          boost::asio::detached);
  }
  // Started only after the coroutines are queued, since `run()` returns at once on a context
  // without work.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { context.run(); });
  for (auto& thread : threads)
    thread.join();
  ASSERT_EQ(done, kChildren);
  for (int i = 0; i < kChildren; ++i)
    EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(OutputReader, reads_line_by_line_to_the_end) {
  auto child = spawn({.program = "/bin/printf", .args = {"first\\nsecond\\r\\n\\nlast"}});
  ASSERT_TRUE(child.has_value());
  auto lines = complete([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    OutputReader reader(co_await boost::asio::this_coro::executor, child->take_stdout());
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await reader.read_line(64);
      // An error or the end of the stream stops the loop; an empty line is a present but empty
      // string and goes on.
      if (!line || !*line)
        break;
      lines.push_back(**line);
    }
    co_return lines;
  }());
  // Only the newline is removed, so the carriage return stays, and the last line counts though no
  // newline ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second\r", "", "last"}));
}

TEST(OutputReader, refuses_a_line_longer_than_the_limit) {
  auto child = spawn({.program = "/bin/printf", .args = {"ok\\ntoo long\\n"}});
  ASSERT_TRUE(child.has_value());
  // Both results leave the coroutine before they are checked, because the ASSERT macros use a
  // plain `return`, which a coroutine may not contain. With a limit of 4, "ok" fits and the 8
  // bytes of "too long" do not.
  auto [first, second] = complete(
      [&]() -> boost::asio::awaitable<std::pair<ProcessResult<std::optional<std::string>>,
                                                ProcessResult<std::optional<std::string>>>> {
        OutputReader reader(co_await boost::asio::this_coro::executor, child->take_stdout());
        auto first = co_await reader.read_line(4);
        auto second = co_await reader.read_line(4);
        co_return std::pair{std::move(first), std::move(second)};
      }());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "ok");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ProcessErrorKind::output_too_large);
}

TEST(OutputReader, a_stream_that_was_not_piped_reads_as_empty) {
  auto child = spawn({.program = "/bin/echo", .stdout_mode = OutputMode::null});
  ASSERT_TRUE(child.has_value());
  auto captured = complete([&]() -> boost::asio::awaitable<ProcessResult<CapturedOutput>> {
    OutputReader reader(co_await boost::asio::this_coro::executor, child->take_stdout());
    co_return co_await reader.read_all(16, OverflowPolicy::fail);
  }());
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(*captured, CapturedOutput{});
}

} // namespace
} // namespace kavro::process
