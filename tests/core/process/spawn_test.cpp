#include "core/async/detail/thread_hints.hpp"
#include "core/process/detail/spawner.hpp"
#include "tests/core/process/process_test_support.hpp"
#include "tests/core/process/spawn_hold.hpp"
#include "tests/support/temp_folder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace kavro::process {
namespace {

using namespace testing;

struct RefusedStart {
  const char* name;
  Command command;
  const char* text;
};

class RefusedStartTest : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(RefusedStartTest, reports_the_errno_text_of_the_failed_step) {
  auto child = spawn(GetParam().command);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, ProcessErrorKind::spawn_failed);
  EXPECT_EQ(child.error().text(), GetParam().text);
}

Command with_folder(Command command, std::filesystem::path folder) {
  command.working_folder = std::move(folder);
  return command;
}

Command with_environment(Command command, Environment environment) {
  command.environment = std::move(environment);
  return command;
}

INSTANTIATE_TEST_SUITE_P(
    Spawn, RefusedStartTest,
    ::testing::Values(
        RefusedStart{"missing_program",
                     {.program = "/nonexistent/kavro-program"},
                     "No such file or directory"},
        RefusedStart{"file_not_executable", {.program = "/etc/passwd"}, "Permission denied"},
        RefusedStart{"folder_as_program", {.program = "/tmp"}, "Permission denied"},
        RefusedStart{"missing_working_folder",
                     with_folder({.program = "/bin/true"}, "/nonexistent/kavro-folder"),
                     "No such file or directory"},
        RefusedStart{"nul_inside_argument",
                     {.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
                     "Invalid argument"},
        RefusedStart{
            "equals_sign_in_variable_name",
            with_environment({.program = "/bin/true"}, Environment::inherited().set("A=B", "c")),
            "Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
  const char* name;
  const char* script;
  ExitStatus status;
};

class ExitStatusTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatusTest, tells_exit_codes_from_signals) {
  auto child = spawn(shell(GetParam().script));
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, GetParam().status);
  // Waiting leaves the child to its handle: a second wait sees the same end.
  EXPECT_EQ(child->wait(), status);

  auto code = status->exit_code();
  if (GetParam().status.signaled) {
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().kind, ProcessErrorKind::killed_by_signal);
    EXPECT_EQ(code.error().text(), "killed by signal " + std::to_string(GetParam().status.value));
  } else {
    EXPECT_EQ(code, GetParam().status.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spawn, ExitStatusTest,
    ::testing::Values(ExitCase{"success", "exit 0", ExitStatus::exited(0)},
                      ExitCase{"failure_code", "exit 3", ExitStatus::exited(3)},
                      ExitCase{"terminated", "kill -TERM $$", ExitStatus::killed(SIGTERM)},
                      ExitCase{"killed", "kill -KILL $$", ExitStatus::killed(SIGKILL)}),
    [](const auto& info) { return std::string(info.param.name); });

class EnvironmentTest : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("KAVRO_TEST_INHERITED", "from parent", 1); }
  void TearDown() override { ::unsetenv("KAVRO_TEST_INHERITED"); }

  static std::vector<std::string> child_environment(Environment environment) {
    Command command{.program = "/bin/env", .environment = std::move(environment)};
    auto output = run_blocking(std::move(command));
    EXPECT_TRUE(output.has_value());
    return output ? lines_of(output->standard_output.bytes) : std::vector<std::string>{};
  }

  static long count(const std::vector<std::string>& entries, const std::string& entry) {
    return std::count(entries.begin(), entries.end(), entry);
  }
};

TEST_F(EnvironmentTest, inherits_this_programs_variables_by_default) {
  auto entries = child_environment(Environment::inherited());
  EXPECT_EQ(count(entries, "KAVRO_TEST_INHERITED=from parent"), 1);
}

TEST_F(EnvironmentTest, set_replaces_an_inherited_value_and_adds_new_ones) {
  auto entries = child_environment(
      Environment::inherited().set("KAVRO_TEST_INHERITED", "changed").set("KAVRO_TEST_NEW", "1"));
  EXPECT_EQ(count(entries, "KAVRO_TEST_INHERITED=changed"), 1);
  EXPECT_EQ(count(entries, "KAVRO_TEST_INHERITED=from parent"), 0);
  EXPECT_EQ(count(entries, "KAVRO_TEST_NEW=1"), 1);
}

TEST_F(EnvironmentTest, unset_removes_an_inherited_variable) {
  auto entries = child_environment(Environment::inherited().unset("KAVRO_TEST_INHERITED"));
  for (const auto& entry : entries)
    EXPECT_NE(entry.rfind("KAVRO_TEST_INHERITED=", 0), 0u);
  EXPECT_FALSE(entries.empty());
}

TEST_F(EnvironmentTest, an_explicit_environment_holds_only_what_was_set) {
  auto entries = child_environment(Environment::empty().set("ONLY", "1").set("ALSO", "a=b"));
  EXPECT_EQ(entries, (std::vector<std::string>{"ONLY=1", "ALSO=a=b"}));
}

TEST(Spawn, closes_every_inherited_descriptor_and_reads_stdin_from_null) {
  // Descriptors without close-on-exec, as careless code elsewhere in the program would leave them.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  int leaked_high = ::dup2(leaked_file, 100);
  ASSERT_GE(leaked_high, 0);

  auto listing = run_blocking({.program = "/bin/ls", .args = {"-1", "/proc/self/fd"}});
  auto stdin_target = run_blocking({.program = "/bin/readlink", .args = {"/proc/self/fd/0"}});
  for (int fd : {leaked_file, leaked_pipe[0], leaked_pipe[1], leaked_high})
    ::close(fd);

  ASSERT_TRUE(listing.has_value());
  // 0, 1 and 2, and the descriptor ls opens to read the folder.
  auto fds = lines_of(listing->standard_output.bytes);
  EXPECT_EQ(std::set<std::string>(fds.begin(), fds.end()),
            (std::set<std::string>{"0", "1", "2", "3"}));
  ASSERT_TRUE(stdin_target.has_value());
  EXPECT_EQ(stdin_target->standard_output.bytes, "/dev/null\n");
}

TEST(Spawn, keeps_only_the_one_descriptor_it_was_asked_to_hand_over) {
  ScratchFolder folder;
  const auto file = folder.path() / "verified";
  ASSERT_TRUE(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) == 0);
  int handed = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 3);
  const std::string path = "/proc/self/fd/" + std::to_string(handed);
  auto target = run_blocking({.program = "/bin/readlink",
                              .args = {path, "/proc/self/fd/" + std::to_string(other)},
                              .inherited_descriptor = handed});
  auto without = run_blocking({.program = "/bin/readlink", .args = {path}});
  ::close(other);
  ::close(handed);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->standard_output.bytes, file.string() + "\n") << "only the handed one is open";
  EXPECT_EQ(target->status, ExitStatus::exited(1));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->standard_output.bytes, "") << "this program's own descriptor stays closed";

  auto refused = spawn({.program = "/bin/true", .inherited_descriptor = 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Bad file descriptor");
}

TEST(Spawn, runs_in_the_working_folder) {
  ScratchFolder folder;
  auto output = run_blocking({.program = "/bin/pwd", .working_folder = folder.path()});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output.bytes, folder.path().string() + "\n");
}

TEST(Spawn, lowers_the_childs_priority_when_asked) {
  auto output = run_blocking({.program = "/usr/bin/nice", .niceness = 10});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output.bytes, "10\n");
}

// Every slice request of this process, watched from before main so that the spawner's own, made
// as it starts, is among them: a kernel before Linux 6.12 keeps no slice to read back.
struct SliceRequest {
  pid_t id = 0;
  std::chrono::nanoseconds slice{};
  // The process that asked: a child asks in itself before its exec.
  pid_t asked_by = 0;
};
constexpr std::size_t kMostSliceRequests = 4096;
std::array<SliceRequest, kMostSliceRequests> slice_requests;
std::atomic<std::size_t> slice_request_count{0};

void note_slice_request(pid_t id, std::chrono::nanoseconds slice) noexcept {
  const std::size_t index = slice_request_count.fetch_add(1);
  if (index < kMostSliceRequests)
    slice_requests[index] = {id, slice, static_cast<pid_t>(::syscall(SYS_getpid))};
}

const bool slice_requests_watched = [] {
  async::detail::watch_slice_requests(&note_slice_request);
  return true;
}();

std::vector<SliceRequest> slice_requests_for(pid_t id) {
  std::vector<SliceRequest> found;
  const std::size_t count = std::min(slice_request_count.load(), kMostSliceRequests);
  for (std::size_t index = 0; index < count; ++index) {
    if (slice_requests[index].id == id)
      found.push_back(slice_requests[index]);
  }
  return found;
}

// The spawner thread asks for the shortest slices, so that it wakes from each child's exec at
// once, and gives each child, adb commands and FFmpeg among them, the kernel's own slice again.
// The child asks for it itself, before its exec: a reset made once the program runs would miss the
// threads it had started by then. Where the kernel keeps a slice per thread (Linux 6.12 and
// later) it shows the same.
TEST(Spawn, the_spawner_takes_short_slices_and_its_children_start_without_them) {
  ASSERT_TRUE(slice_requests_watched);
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  std::optional<pid_t> spawner;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "kavro-spawner")
      spawner = static_cast<pid_t>(std::stoi(task.path().filename().string()));
  }
  ASSERT_TRUE(spawner.has_value()) << "no thread of this process is named kavro-spawner";
  const auto spawner_requests = slice_requests_for(*spawner);
  ASSERT_EQ(spawner_requests.size(), 1u) << "the spawner asks once, as it starts";
  EXPECT_EQ(spawner_requests.front().slice, std::chrono::microseconds(100));
  // The last for this pid: an earlier child of this process may have had the same one.
  const auto child_requests = slice_requests_for(child->pid());
  ASSERT_FALSE(child_requests.empty()) << "the child kept the spawner's slices";
  EXPECT_EQ(child_requests.back().slice, std::chrono::nanoseconds::zero());
  EXPECT_EQ(child_requests.back().asked_by, child->pid())
      << "the slices were reset once the child's program ran, after threads it may have started";

  if (const auto child_slice = async::detail::slice_of(child->pid());
      child_slice != std::chrono::nanoseconds::zero()) {
    EXPECT_LE(async::detail::slice_of(*spawner), std::chrono::microseconds(100));
    EXPECT_GT(child_slice, std::chrono::microseconds(100));
  }
}

TEST(Spawn, feeds_a_stdin_pipe_when_asked) {
  auto child = spawn({.program = "/bin/cat", .stdin_mode = InputMode::pipe});
  ASSERT_TRUE(child.has_value());
  {
    fs::UniqueFd input = child->take_stdin();
    ASSERT_EQ(::write(input.get(), "typed text", 10), 10);
  }
  auto captured = complete([&]() -> boost::asio::awaitable<ProcessResult<CapturedOutput>> {
    OutputReader reader(co_await boost::asio::this_coro::executor, child->take_stdout());
    co_return co_await reader.read_all(1024, OverflowPolicy::fail);
  }());
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->bytes, "typed text");
  EXPECT_EQ(child->wait(), ExitStatus::exited(0));
}

TEST(Spawn, merges_stderr_into_stdout_or_discards_it) {
  auto merged = shell("echo out; echo err >&2");
  merged.stderr_mode = ErrorOutputMode::merge_with_output;
  auto discarded = shell("echo out; echo err >&2");
  discarded.stderr_mode = ErrorOutputMode::null;

  auto both = run_blocking(merged);
  auto only_out = run_blocking(discarded);
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(only_out.has_value());
  EXPECT_EQ(both->standard_output.bytes, "out\nerr\n");
  EXPECT_EQ(both->standard_error.bytes, "");
  EXPECT_EQ(only_out->standard_output.bytes, "out\n");
  EXPECT_EQ(only_out->standard_error.bytes, "");
}

TEST(Spawn, writing_to_an_ended_childs_input_fails_without_ending_this_program) {
  auto child = spawn({.program = "/bin/true", .stdin_mode = InputMode::pipe});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  fs::UniqueFd input = child->take_stdin();
  EXPECT_EQ(::write(input.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// A hold keeps back only the spawns it matches, whoever waits for them, and they start once it
// goes; a command handed over unattended starts with nobody waiting and runs to its end even
// though its handle is gone at once.
TEST(Spawn, a_hold_keeps_back_only_what_it_matches_until_it_goes) {
  kavro::testing::TempFolder folder;
  const auto marker = folder.path() / "held-ran";
  std::optional<SpawnHold> hold(std::in_place, [](const Command& command) {
    return command.args.size() == 2 && command.args[1].find("held-ran") != std::string::npos;
  });
  spawn_unattended({.program = "/bin/sh", .args = {"-c", "touch " + marker.string()}},
                   kavro::testing::kHang);
  ASSERT_TRUE(eventually([&] { return hold->held() == 1; }));
  auto other = spawn({.program = "/bin/true"});
  ASSERT_TRUE(other.has_value()) << "a spawn the hold does not match waited for it";
  ASSERT_TRUE(other->wait().has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
  hold.reset();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
}

// Whether `fd` has something to read (or its end) within `limit`; a signal only looks again.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR)
      return ready == 1;
  }
}

// A child nobody waits for that hangs (an adb whose server does not answer) is killed once its
// limit has passed, and gives back its place on the bounded record of groups: hung children can
// never use the record up. The child holds a pipe's writing end until it dies.
TEST(Spawn, a_hung_unattended_child_is_killed_at_its_limit_and_leaves_the_record) {
  const std::size_t recorded_before = detail::recorded_group_count();
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  fs::UniqueFd reading(ends[0]);
  fs::UniqueFd writing(ends[1]);
  const std::string end = "/proc/self/fd/" + std::to_string(writing.get());
  Command hung = shell("echo $$ > " + end + "; exec sleep 600");
  hung.inherited_descriptor = writing.get();
  spawn_unattended(std::move(hung), std::chrono::milliseconds(1500));
  // Its pid says the child holds the writing end; from then on only its end closes the pipe.
  std::string said;
  for (char byte = 0; said.find('\n') == std::string::npos;) {
    ASSERT_TRUE(readable_within(reading.get(), kHang)) << "the child said nothing";
    ASSERT_EQ(::read(reading.get(), &byte, 1), 1) << "the child ended before it said its pid";
    said.push_back(byte);
  }
  writing.reset();
  EXPECT_GT(detail::recorded_group_count(), recorded_before);
  ASSERT_TRUE(readable_within(reading.get(), kHang)) << "the child was never killed";
  char extra = 0;
  EXPECT_EQ(::read(reading.get(), &extra, 1), 0);
  const auto pid = static_cast<pid_t>(std::stoi(said));
  EXPECT_TRUE(eventually([&] { return is_gone(pid); })) << "the tree did not reap it";
  EXPECT_TRUE(eventually([&] { return detail::recorded_group_count() == recorded_before; }))
      << "its group stayed on the record";
}

} // namespace
} // namespace kavro::process
