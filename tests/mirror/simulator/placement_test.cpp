// Putting the server file on the phone through the real adb server.
#include "core/async/task.hpp"
#include "mirror/placement.hpp"
#include "tests/mirror/simulator/mirror_fixture.hpp"
#include "tests/support/temp_folder.hpp"

namespace kavro::mirror::testing {
namespace {

namespace asio = boost::asio;

// The cases tell by two counts what a placement did: pushes of the server file and file tests in
// the phone's shell. A placement that pushes without testing had no earlier push to rely on.
class placement : public MirrorSimulator {
public:
  ScrcpyResult<void> place(const std::filesystem::path& file) {
    return run(ensure_scrcpy_server_on_device(locks, adb(), file, serial));
  }
  ScrcpyResult<void> place() { return place(server_file()); }

  // googletest makes a new fixture object for each case, so each begins with a registry that
  // remembers no push.
  ScrcpyServerPushLocks locks;
};

// test -s succeeds only for a file that exists and is larger than zero bytes, which is why a
// removed copy and an emptied one both lead to a new push.
const std::vector<std::string> kTest{"test", "-s", kJar};

// The counts run on through the case. Pushes and tests stand at 1 and 0 after the first placement,
// at 1 and 1 after the second, and at 2 and 2 once the file was removed.
TEST_F(placement, pushes_once_per_run_and_again_once_the_file_is_gone) {
  ASSERT_TRUE(place());
  EXPECT_EQ(server_pushes(), 1u);
  EXPECT_EQ(shell_lines_starting(kTest), 0u);
  EXPECT_EQ(phone->files().read(kJar), ::kavro::testing::read_file(server_file()));

  ASSERT_TRUE(place());
  EXPECT_EQ(server_pushes(), 1u);
  EXPECT_EQ(shell_lines_starting(kTest), 1u);

  phone->files().remove(kJar);
  ASSERT_TRUE(place());
  EXPECT_EQ(server_pushes(), 2u);
  EXPECT_EQ(shell_lines_starting(kTest), 2u);

  // An empty file (a push cut short) counts as missing too. Its time differs from the local
  // file's, else adb's --sync would take it for the same file.
  ASSERT_TRUE(phone->files().write(kJar, "", 0644, 1000));
  ASSERT_TRUE(place());
  EXPECT_EQ(server_pushes(), 3u);
  EXPECT_FALSE(phone->files().read(kJar)->empty());
}

TEST_F(placement, first_placement_of_a_run_pushes_even_when_the_phone_has_the_file) {
  // This copy is not empty and would pass the file test, so the push below can only come from the
  // registry having no push on record.
  ASSERT_TRUE(phone->files().write(kJar, "an older copy", 0644, 1000));
  ASSERT_TRUE(place());
  EXPECT_EQ(shell_lines_starting(kTest), 0u);
  EXPECT_EQ(server_pushes(), 1u);
}

TEST_F(placement, failed_push_is_retried_at_the_next_placement) {
  // The local file does not exist, so adb itself fails.
  const auto failed = place(server_file().parent_path() / "no-such-server");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ScrcpyErrorKind::AdbCommand);
  EXPECT_TRUE(failed.error().text().starts_with("adb command failed: adb failed: "))
      << failed.error().text();

  ASSERT_TRUE(place());
  EXPECT_EQ(server_pushes(), 1u);
  // No test was run, so the failed attempt was not remembered as a push.
  EXPECT_EQ(shell_lines_starting(kTest), 0u);
}

TEST_F(placement, path_that_is_not_unicode_fails_before_any_push) {
  // The byte 0xFF cannot occur in UTF-8. There is no such file either, yet the error is about the
  // name, so the name is checked before adb is asked to read the file.
  const auto refused = place(server_file().parent_path() / "server-\xff");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "process error: scrcpy server path is not Unicode");
  EXPECT_EQ(server_pushes(), 0u);
  // The flag stayed false: the next placement pushes.
  ASSERT_TRUE(place());
  EXPECT_EQ(server_pushes(), 1u);
}

TEST_F(placement, concurrent_placements_of_one_phone_run_one_at_a_time) {
  // The fixture is passed as a parameter because parameters are kept in the coroutine's frame,
  // while captures live in the lambda object.
  const auto outcomes = run([](placement& test) -> asio::awaitable<std::vector<bool>> {
    auto& runtime = async::default_runtime();
    auto first =
        async::spawn(runtime, ensure_scrcpy_server_on_device(test.locks, test.adb(),
                                                             test.server_file(), test.serial));
    auto second =
        async::spawn(runtime, ensure_scrcpy_server_on_device(test.locks, test.adb(),
                                                             test.server_file(), test.serial));
    // Both tasks were spawned before either is joined, so they compete for the phone. A join has
    // two layers: whether the task ran to its end, and whether its placement succeeded.
    auto one = co_await first.join();
    auto two = co_await second.join();
    co_return std::vector<bool>{one && *one, two && *two};
  }(*this));
  EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));
  // The second waited for the first's push and then only tested.
  EXPECT_EQ(server_pushes(), 1u);
  EXPECT_EQ(shell_lines_starting(kTest), 1u);
}

} // namespace
} // namespace kavro::mirror::testing
