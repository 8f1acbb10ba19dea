// The saved login through the program's own command path as the page uses it: commands sent back
// to back, each answered in the order sent, and a restart that reads what the last run left.
#include "tests/support/invoke_runner.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace kavro::program {
namespace {

using kavro::testing::InvokeRunner;

constexpr int kPairs = 200;

class LoginOrder : public ::testing::Test {
protected:
  std::filesystem::path saved_file() const {
    return home.path() / "data/Kavro/credentials/saved-login.bin";
  }
  static json::Value session(int number) {
    return {{"sessionJson", R"({"access_token":"token-)" + std::to_string(number) + R"("})"}};
  }

  kavro::testing::TempFolder home;
};

// A logout sent right after a login while the login is still being written: the logout sees
// the login, every time, and no run that follows finds a session.
TEST_F(LoginOrder, a_clear_sent_right_after_a_save_leaves_no_session_then_or_after_a_restart) {
  {
    InvokeRunner runner(home.path());
    for (int pair = 0; pair < kPairs; ++pair) {
      runner.send("save_login_session", session(pair));
      runner.send("clear_login_session", json::Value::object());
    }
    for (int id = 1; id <= 2 * kPairs; ++id) {
      const json::Value reply = runner.next_reply();
      ASSERT_EQ(reply["id"], id) << "answered out of the order sent: " << reply.dump();
      ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(saved_file()));
    EXPECT_EQ(runner.finish(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(saved_file())) << "a save landed after its clear";
  InvokeRunner restarted(home.path());
  EXPECT_EQ(restarted.call("load_login_session", json::Value::object()),
            (json::Value{{"id", 1}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(restarted.finish(), 0);
}

TEST_F(LoginOrder, a_load_sent_right_after_a_save_returns_what_was_saved) {
  InvokeRunner runner(home.path());
  for (int number = 0; number < kPairs; ++number) {
    const int save = runner.send("save_login_session", session(number));
    const int load = runner.send("load_login_session", json::Value::object());
    EXPECT_EQ(runner.next_reply(), (json::Value{{"id", save}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(runner.next_reply(),
              (json::Value{{"id", load}, {"ok", true}, {"value", session(number)["sessionJson"]}}));
  }
  EXPECT_EQ(runner.finish(), 0);
}

} // namespace
} // namespace kavro::program
