#include "adb/runner.hpp"
#include "adb/transport_registry.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "tests/adb/adb_test_support.hpp"
#include "tests/support/test_private_adb.hpp"
#include "tests/support/waiting.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro::adb {
namespace {

using kavro::testing::test_private_adb;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EndpointFolder;

class Runner : public async::testing::AsyncTest {
protected:
  void SetUp() override {
    // A serial without a registered transport is refused before adb runs, so the phone needs its
    // port first. This port is the 5038 expected after -P below.
    ASSERT_TRUE(test_private_adb().transports().register_device_transport(kPhone, 5038));
  }

  // The command as a coroutine not yet started.
  asio::awaitable<AdbResult<std::string>>
  command(std::optional<std::string> serial, std::vector<std::string> args,
          std::chrono::nanoseconds timeout = kavro::testing::kGenerousLimit) {
    // Calling this only creates the coroutine; the broker is asked for a slot once it is awaited
    // or spawned. That lets tests choose when a command joins the queue.
    return run_adb_for_serial(broker, folder.endpoint_result(),
                              AdbClient{&test_private_adb(), folder.adb(), timeout},
                              std::move(serial), std::move(args));
  }

  AdbResult<std::string> adb(std::optional<std::string> serial, std::vector<std::string> args,
                             std::chrono::nanoseconds timeout = kavro::testing::kGenerousLimit) {
    return run(command(std::move(serial), std::move(args), timeout));
  }

  static constexpr const char* kPhone = "runner-phone";
  EndpointFolder folder;
  // Separate from the broker of the shared private adb, so the slots held here affect this test's
  // commands alone.
  AdbCommandBroker broker{8};
};

TEST_F(Runner, runs_adb_with_the_global_options_the_serial_and_the_child_environment) {
  testing::LeakyParentEnvironment parent;
  auto output = adb(kPhone, {"show", "shell", "getprop", "ro.product.model"});
  ASSERT_TRUE(output) << output.error().text();
  const std::vector<std::string> argv{"-H",   "127.0.0.1", "-P",    "5038",    "-s",
                                      kPhone, "show",      "shell", "getprop", "ro.product.model"};
  EXPECT_EQ(EndpointFolder::lines(*output), argv);
  testing::expect_adb_environment(folder.last_environment(), folder.endpoint(), 5038);
}

TEST_F(Runner, gives_standard_output_untrimmed_with_replacement_characters) {
  auto output = adb(kPhone, {"bytes"});
  ASSERT_TRUE(output) << output.error().text();
  // The bytes EF BF BD are U+FFFD in UTF-8, put in place of bytes that are not valid UTF-8. The
  // leading space and the final newlines stay, unlike in error text, which is trimmed.
  EXPECT_EQ(*output, " ok\xEF\xBF\xBD\xEF\xBF\xBDtail \n\n");
}

TEST_F(Runner, success_ignores_standard_error) {
  auto output = adb(kPhone, {"noisy"});
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(*output, "out\n");
}

TEST_F(Runner, failure_carries_the_trimmed_standard_error) {
  struct Case {
    std::string code;
    std::string errors;
    std::string text;
  };
  // The first row loses blanks, newlines and the carriage return at both ends. With empty error
  // output just the prefix is left, including its final space. The lone byte FF is not valid UTF-8
  // and becomes U+FFFD. The exit code does not appear in the text.
  const Case cases[] = {
      {"3", "  \n error: device offline \r\n", "adb failed: error: device offline"},
      {"1", "", "adb failed: "},
      {"2", "bad \xff byte", "adb failed: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [code, errors, text] : cases) {
    auto output = adb(kPhone, {"fail", code, errors});
    ASSERT_FALSE(output) << code;
    EXPECT_EQ(output.error().kind, AdbErrorKind::Failed);
    EXPECT_EQ(output.error().text(), text);
  }
}

TEST_F(Runner, a_command_past_its_time_limit_is_killed_and_reaped) {
  auto output = adb(kPhone, {"sleep", "30"}, 300ms);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text(), "adb timed out");
  // Checked at once, without polling: the process must already be reaped when the timeout error is
  // returned.
  EXPECT_TRUE(folder.last_process_gone());
}

TEST_F(Runner, an_abandoned_command_is_killed_and_reaped) {
  // The command's own limit is generous, so the outer timeout is what ends it, by dropping the
  // coroutine in the middle of its run. An empty result means that outer timeout fired.
  auto abandoned =
      run(async::timeout(300ms, run_adb_for_serial(broker, folder.endpoint_result(),
                                                   AdbClient{&test_private_adb(), folder.adb(),
                                                             kavro::testing::kGenerousLimit},
                                                   std::string(kPhone), {"sleep", "30"})));
  EXPECT_FALSE(abandoned.has_value());
  // Killed as the run was abandoned; the process tree reaps it as soon as it has ended.
  EXPECT_TRUE(async::testing::eventually([&] { return folder.last_process_gone(); }));
}

TEST_F(Runner, the_time_limit_starts_once_the_phone_is_free) {
  // The phone is held past the limit once the command waits for it: a limit counted from the call
  // would end the command before it ran, or leave it no time once the phone is free. The limit is
  // long enough for one quick run of the stand-in on a busy machine; each step below has the
  // test's hang limit of its own.
  constexpr auto limit = 5s;
  // Taking the phone's slot here makes the command below queue behind the test.
  auto busy = run(broker.acquire(kPhone));
  ASSERT_TRUE(busy.has_value());
  auto waiting = async::spawn(runtime, command(kPhone, {"show"}, limit));
  // Without this wait the sleep could pass before the command had queued, and the test would prove
  // nothing about waiting.
  ASSERT_TRUE(run(testing::until_waiting(broker, kPhone, 1)));
  // Waits 5.3 seconds against a limit of 5, so a limit counted from the call would have run out by
  // now.
  std::this_thread::sleep_for(limit + 300ms);
  EXPECT_EQ(waiting.status(), async::TaskStatus::running);
  EXPECT_EQ(run(broker.waiting_for(kPhone)), 1U) << "the command gave up its place";
  *busy = AdbSlot();
  auto joined = run(waiting.join());
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  const AdbResult<std::string>& output = *joined;
  ASSERT_TRUE(output) << output.error().text();
  // The show command prints its arguments in order, so the last line is the command word; seeing
  // it means that adb did run after the wait.
  EXPECT_EQ(EndpointFolder::lines(*output).back(), "show");
}

TEST_F(Runner, two_commands_for_one_phone_never_overlap) {
  std::vector<asio::awaitable<AdbResult<std::string>>> commands;
  for (const char* id : {"a", "b", "c"})
    commands.push_back(command(kPhone, {"mark", id, "0.1"}));
  run([&]() -> asio::awaitable<void> {
    // Queued one by one behind a busy phone, then let go together: each must wait for the one
    // before it to end, in the order they queued.
    auto busy = co_await broker.acquire(kPhone);
    EXPECT_TRUE(busy.has_value());
    std::vector<async::Task<AdbResult<std::string>>> runs;
    for (auto& one : commands) {
      runs.push_back(async::spawn(runtime, std::move(one)));
      // The number of tasks so far is also the number that should be waiting: 1 after a, 2 after
      // b, 3 after c. Waiting each time fixes the queue order, which spawning all three at once
      // would not.
      const bool queued = co_await testing::until_waiting(broker, kPhone, runs.size());
      EXPECT_TRUE(queued) << runs.size();
      if (!queued)
        break; // the later ones would each wait out the limit too
    }
    *busy = AdbSlot();
    for (auto& one : runs) {
      auto joined = co_await one.join();
      // The outer result tells whether the task finished, the inner one whether adb succeeded.
      EXPECT_TRUE(joined && *joined);
    }
  }());
  // Overlapping runs would put two starts in a row, and a broken queue order would change the
  // letters.
  EXPECT_EQ(folder.marks(), "start a\nend a\nstart b\nend b\nstart c\nend c\n");
}

TEST_F(Runner, an_invalid_serial_is_refused_before_any_permit) {
  AdbCommandBroker full(4);
  // Only created here; it starts when awaited below, after the permits are gone.
  auto too_long = run_adb_for_serial(full, folder.endpoint_result(),
                                     AdbClient{&test_private_adb(), folder.adb(), 5s},
                                     std::string(257, 'x'), {"show"});
  auto outcome = run([&]() -> asio::awaitable<AdbResult<std::string>> {
    std::vector<AdbSlot> every_permit;
    // Acquiring without a serial takes a permit that is tied to no phone, so four of them use up
    // this broker.
    for (int i = 0; i < 4; ++i) {
      auto slot = co_await full.acquire(std::nullopt);
      every_permit.push_back(std::move(*slot));
    }
    // The permits are still held in this frame. If the serial were checked after asking for a
    // slot, this would wait on permits that cannot come back, since the time limit starts only
    // once a slot is granted.
    auto refused = co_await std::move(too_long);
    co_return refused;
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "invalid serial");
  EXPECT_EQ(adb(std::string("trailing\n"), {"show"}).error().text(), "invalid serial");
}

TEST_F(Runner, commands_that_cannot_be_built_fail_with_the_endpoint_text) {
  // The adb path differs from the one stored in the endpoint, and that alone makes the command
  // refused.
  auto other_adb = run(run_adb_for_serial(broker, folder.endpoint_result(),
                                          AdbClient{&test_private_adb(), testing::kRealAdb, 5s},
                                          std::string(kPhone), {"show"}));
  ASSERT_FALSE(other_adb);
  EXPECT_EQ(other_adb.error().text(), "adb failed: Only packaged Kavro ADB is permitted");

  EXPECT_EQ(adb(std::string("unregistered-phone"), {"show"}).error().text(),
            "adb failed: No discovered ADB transport for device");

  // A private adb whose endpoint nothing has set.
  PrivateAdb unset(4, [](std::string_view) -> Status { return {}; });
  // This overload is given neither a broker nor an endpoint, so the endpoint comes from the
  // private adb in the client, where none is set.
  auto no_endpoint =
      run(run_adb_for_serial(AdbClient{&unset, folder.adb(), 5s}, std::string(kPhone), {"show"}));
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error().text(), "adb failed: Kavro ADB endpoint is uninitialized");
}

TEST(AdbClient, needs_an_existing_file) {
  EndpointFolder folder;
  EXPECT_TRUE(AdbClient::create(test_private_adb(), folder.adb(), 3s));
  auto missing = AdbClient::create(test_private_adb(), folder.temp() / "nothing/adb", 3s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "adb binary missing: " + (folder.temp() / "nothing/adb").string());
  // A folder at the path counts as a missing binary too.
  EXPECT_EQ(AdbClient::create(test_private_adb(), folder.temp().path(), 3s).error().kind,
            AdbErrorKind::BinaryMissing);
}

} // namespace
} // namespace kavro::adb
