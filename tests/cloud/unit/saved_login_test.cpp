// The saved login session under the runtime root.
#include "cloud/cloud_commands.hpp"
#include "cloud/saved_login.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/fs/file_reading.hpp"
#include "shell/runtime_root.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/unwritable_folder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace kavro::cloud {
namespace {

// Each case runs in a process of its own: the root slot and the key folder are set once.
class SavedLoginTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Saving and loading take no path and find the file through this slot, so it must be set
    // before the first of them. file() spells out the same place for the checks on the raw bytes.
    ASSERT_TRUE(shell::runtime_root_slot().set(temp_ / "root"));
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config-home").c_str(), 1);
  }
  std::filesystem::path file() const { return temp_ / "root/credentials/saved-login.bin"; }

  kavro::testing::TempFolder temp_;
};

TEST_F(SavedLoginTest, round_trips_any_text_sealed_anew_each_time) {
  const std::string session = R"({"access_token":"tok","name":"操作员 ✓"})";
  ASSERT_TRUE(save_login_session(session));
  auto first = fs::read_whole_file(file());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("tok"), std::string::npos);
  ASSERT_TRUE(save_login_session(session));
  auto second = fs::read_whole_file(file());
  ASSERT_TRUE(second);
  // Sealing the same text twice gives different bytes, so comparing files cannot tell whether the
  // session changed; only loading can.
  EXPECT_NE(*first, *second);
  auto loaded = load_login_session();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, session);
}

TEST_F(SavedLoginTest, an_empty_text_keeps_the_saved_session) {
  ASSERT_TRUE(save_login_session("kept"));
  // An empty text is an error and not a way to log out: the file stays untouched, and removal is
  // left to clear_login_session.
  auto empty = save_login_session("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kLoginLengthInvalid);
  auto loaded = load_login_session();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, "kept");
}

TEST_F(SavedLoginTest, the_command_answers_a_write_refused_on_disk_and_a_later_one_stores) {
  shell::CommandRegistry registry;
  ASSERT_TRUE(register_cloud_commands(registry, host::testing::shared_test_host_context(),
                                      async::default_runtime()));
  kavro::testing::FakeAppHandle app;
  async::Runtime runtime;
  shell::SerialLane lane;
  // Goes through the registry as a call from the app would and waits for the reply, so the saves
  // below run strictly one after another.
  auto save = [&](std::string args) {
    return kavro::testing::start_command(registry, app, runtime, lane, "save_login_session",
                                         std::move(args))
        .get();
  };
  // This first save also creates the credentials folder, which has to exist before it can be
  // locked.
  ASSERT_TRUE(save_login_session("before"));
  {
    // The lock lasts as long as this block; the save of the later session must stay outside it to
    // succeed.
    const kavro::testing::UnwritableFolder locked(file().parent_path());
    const shell::Reply refused = save(R"({"sessionJson":"refused"})");
    ASSERT_FALSE(refused.ok);
    // An error reply is a JSON string. The expected text is put between quotes as it is, so it
    // must hold nothing that JSON would escape.
    EXPECT_EQ(refused.json, "\"" + locked.refusal() + "\"");
  }
  EXPECT_EQ(**load_login_session(), "before");
  EXPECT_EQ(save(R"({"sessionJson":"after"})"), shell::Reply::success("null"));
  EXPECT_EQ(**load_login_session(), "after");
}

TEST_F(SavedLoginTest, reports_damaged_files_and_treats_nothing_as_none) {
  auto nothing = load_login_session();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // Clearing when nothing was saved is a success, so a caller need not check first.
  EXPECT_TRUE(clear_login_session());

  ASSERT_TRUE(save_login_session("session"));
  auto blob = fs::read_whole_file(file());
  ASSERT_TRUE(blob);
  // An empty file fails the length check before any unsealing, while a file one byte short reaches
  // the unsealing and fails there.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", kLoginLengthInvalid},
      {blob->substr(0, blob->size() - 1), kUserProtectFailed},
  };
  for (const auto& [bytes, error] : cases) {
    kavro::testing::write_file(file(), bytes);
    auto loaded = load_login_session();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, error);
    // Loading reports the damage but does not delete the file; that takes the explicit clear
    // below.
    EXPECT_TRUE(std::filesystem::exists(file()));
  }
  EXPECT_TRUE(clear_login_session());
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A folder at the file's path counts as no session, and clearing succeeds without removing it.
  std::filesystem::create_directories(file());
  auto folder = load_login_session();
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  EXPECT_TRUE(clear_login_session());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

} // namespace
} // namespace kavro::cloud
