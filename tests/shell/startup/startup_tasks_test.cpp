/*
 * Tests the work done at startup: reading the self-test switches, the two self-tests that write a
 * report and then ask the app to exit, and the device runtime steps that leave an error file when
 * one fails. The fixture sets the runtime root to a temporary folder and supplies a fake app
 * handle that records exits, so a case runs the work to its end and then reads both the file and
 * the recorded exits. Cases about timing spawn the work instead and watch it while it waits.
 */
#include "core/async/manual_time.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "shell/startup/startup_tasks.hpp"
#include "tests/core/async/support.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using kavro::testing::read_file;

class StartupTasks : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(temp / "logs");
    ASSERT_TRUE(slot.set(temp.path()));
  }

  void run(boost::asio::awaitable<void> work) {
    async::testing::block_on(runtime, std::move(work));
  }

  // The process id is fixed at 4242 so that the acceptance report can be compared as exact text.
  SelfTestOptions options(std::chrono::milliseconds delay) { return {delay, &slot, 4242}; }

  kavro::testing::TempFolder temp;
  RuntimeRootSlot slot;
  kavro::testing::FakeAppHandle app;
  // Declared last and so destroyed first, before the app handle and the slot that its work refers
  // to.
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
};

TEST(SelfTestSwitchReading, takes_only_whole_exact_arguments) {
  struct Case {
    std::vector<std::string> arguments;
    bool acceptance;
    bool smoke;
  };
  // An argument counts only if it equals the switch byte for byte: "=1", a trailing space, other
  // letter case or a single dash all miss. Unknown arguments are skipped, and both switches may be
  // set together.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--host-zero-acceptance"}, true, false},
      {{"--isolation-smoke-test"}, false, true},
      {{"--isolation-smoke-test", "x", "--host-zero-acceptance"}, true, true},
      {{"--isolation-smoke-test=1", "--host-zero-acceptance "}, false, false},
      {{"--Isolation-Smoke-Test", "-host-zero-acceptance"}, false, false},
  };
  for (const Case& given : cases) {
    const SelfTestSwitches switches = read_self_test_switches(given.arguments);
    EXPECT_EQ(switches.host_zero_acceptance, given.acceptance);
    EXPECT_EQ(switches.isolation_smoke_test, given.smoke);
  }
}

TEST_F(StartupTasks, smoke_test_writes_the_fixed_report_after_its_delay_and_exits_zero) {
  async::ManualTime time(async::ManualTime::Sleeps::wait);
  const auto origin = time.now();
  SelfTestOptions delayed = options(150ms);
  delayed.time = &time;
  auto smoke = async::spawn(runtime, run_isolation_smoke_test(app, delayed));
  // The clock may move only once the task is asleep. Advanced earlier, it would shift the task's
  // starting point and the deadline would no longer be origin + 150 ms.
  ASSERT_TRUE(async::testing::eventually([&] { return time.sleeper_count() == 1; }));
  EXPECT_EQ(time.deadlines(), std::vector<async::Clock::time_point>{origin + 150ms});
  // Nothing is written and no exit is asked for while the delay runs.
  time.advance(149ms);
  EXPECT_EQ(time.sleeper_count(), 1U);
  EXPECT_FALSE(std::filesystem::exists(temp / kStartupSmokeFile));
  EXPECT_TRUE(app.exit_requests().empty());
  // 149 ms + 1 ms reaches the deadline exactly, which is enough to wake the task.
  time.advance(1ms);
  EXPECT_TRUE(async::testing::block_on(runtime, smoke.join()).has_value());
  EXPECT_EQ(read_file(temp / kStartupSmokeFile), kStartupSmokeReport);
  // Comparing the file with the constant would still pass if the constant itself changed, so its
  // length is pinned as well.
  EXPECT_EQ(kStartupSmokeReport.size(), 62u);
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

const HostAcceptance failing_acceptance = [](AppHandle&) -> boost::asio::awaitable<Status> {
  co_return fail("Kavro login required");
};

TEST_F(StartupTasks, acceptance_records_its_outcome_and_exits_zero_either_way) {
  run(run_host_zero_acceptance(app, failing_acceptance, options(10ms)));
  // The step's message becomes "error", and the exit code stays 0, so only this file tells a
  // failed run from a passed one.
  EXPECT_EQ(read_file(temp / kHostAcceptanceFile),
            R"({"deviceDiscovery":false,"error":"Kavro login required",)"
            R"("passed":false,"pid":4242})");

  const HostAcceptance passing = [](AppHandle&) -> boost::asio::awaitable<Status> {
    co_return Status{};
  };
  // The second report replaces the first in the same file, while the recorded exits add up to two.
  run(run_host_zero_acceptance(app, passing, options(0ms)));
  EXPECT_EQ(read_file(temp / kHostAcceptanceFile),
            R"({"deviceDiscovery":false,"error":null,"passed":true,"pid":4242})");
  EXPECT_EQ(app.exit_requests(), (std::vector<int>{0, 0}));
}

TEST_F(StartupTasks, self_tests_still_exit_when_their_report_cannot_be_written) {
  // The reports go into this folder, so removing it makes the write fail.
  std::filesystem::remove_all(temp / "logs");
  run(run_isolation_smoke_test(app, options(0ms)));
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
  // An exit request that cannot be delivered ends the process at once instead.
  app.refuse_exit_requests("event loop gone");
  run(run_host_zero_acceptance(app, failing_acceptance, options(0ms)));
  EXPECT_EQ(app.immediate_exits(), std::vector<int>{0});
}

// A report whose disk does not answer holds no runtime thread: here the report is a pipe that
// nobody reads yet, so opening it waits, and the runtime's only thread still runs other work.
TEST_F(StartupTasks, a_report_whose_disk_waits_holds_no_runtime_thread) {
  async::Runtime single{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  const std::filesystem::path report = temp / kDeviceRuntimeErrorFile;
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  const DeviceRuntimeStep failing = [](AppHandle&) -> boost::asio::awaitable<Status> {
    co_return fail("总部主机配置无效: bad");
  };
  // The task is spawned before the probe is posted. If opening the pipe blocked the only runtime
  // thread, the probe could not run and the wait below would time out.
  auto task = async::spawn(single, start_device_runtime(app, {failing}, slot));
  std::promise<void> probed;
  boost::asio::post(single.executor(), [&probed] { probed.set_value(); });
  // The outcome is kept and checked later, since leaving the test here would leave the report's
  // open waiting for a reader.
  const bool answered =
      probed.get_future().wait_for(kavro::testing::kHang) == std::future_status::ready;
  // The reader lets the report through, whichever thread waits on it.
  const int reader = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // With O_NONBLOCK, opening a pipe for reading returns at once even if no writer has come yet, so
  // the test cannot hang here.
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(answered) << "the runtime's thread waited for the report's disk";
  EXPECT_TRUE(async::testing::block_on(single, task.join()).has_value());
  std::string text(64, '\0');
  // The task has ended, so the whole report is already in the pipe. It is 29 bytes long (eight
  // characters of three bytes, then ": bad"), well within the 64 asked for.
  const ssize_t read = ::read(reader, text.data(), text.size());
  ::close(reader);
  ASSERT_GT(read, 0);
  text.resize(static_cast<std::size_t>(read));
  EXPECT_EQ(text, "总部主机配置无效: bad");
}

// The name is recorded when the step runs, not when it is built, so the list shows which steps ran
// and in what order. The coroutine reads its captures through the closure, which must therefore
// outlive it, as must the list.
DeviceRuntimeStep step_that(std::vector<std::string>* ran, std::string name, Status outcome) {
  return [ran, name, outcome](AppHandle&) -> boost::asio::awaitable<Status> {
    ran->push_back(name);
    co_return outcome;
  };
}

TEST_F(StartupTasks, device_runtime_records_the_first_failure_and_stops_there) {
  std::vector<std::string> ran;
  run(start_device_runtime(app,
                           {step_that(&ran, "adb", {}),
                            step_that(&ran, "host", fail("总部主机配置无效: bad")),
                            step_that(&ran, "usb", {})},
                           slot));
  // "usb" is missing because the failure of "host" ended the sequence.
  EXPECT_EQ(ran, (std::vector<std::string>{"adb", "host"}));
  EXPECT_EQ(read_file(temp / kDeviceRuntimeErrorFile), "总部主机配置无效: bad");

  // A run that succeeds writes nothing and leaves the older error file alone.
  ran.clear();
  run(start_device_runtime(app, {step_that(&ran, "adb", {}), step_that(&ran, "usb", {})}, slot));
  EXPECT_EQ(ran, (std::vector<std::string>{"adb", "usb"}));
  EXPECT_EQ(read_file(temp / kDeviceRuntimeErrorFile), "总部主机配置无效: bad");
}

} // namespace
} // namespace kavro::shell
