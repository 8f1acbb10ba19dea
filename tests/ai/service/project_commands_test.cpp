/*
 * Checks that a save blocked on its project's lock does not hold up other commands. The test holds
 * the lock itself, starts a save and then a trivial command, and sees the second answered while
 * the first waits. Releasing the lock lets the save finish and write its document. The order
 * matters: the lock must be held before the save starts, or the save could finish at once.
 */
#include "ai/service/ai_commands.hpp"
#include "ai/service/ai_service_fixture.hpp"
#include "ai/service/project_locks.hpp"
#include "core/async/runtime.hpp"
#include "support/command_call.hpp"
#include "support/fake_app_handle.hpp"
#include "support/waiting.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kavro::ai {
namespace {

using namespace std::chrono_literals;

class AiProjectCommands : public testing::AiServiceFixture {
protected:
  // Returns the future without waiting, so that two calls can be in flight together.
  std::future<shell::Reply> start(std::string name, std::string args) {
    return kavro::testing::start_command(registry, app, runtime, std::move(name), std::move(args));
  }

  kavro::testing::FakeAppHandle app;
  shell::CommandRegistry registry;
  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
};

// The save waits for the project's lock on the serial lane, never on the thread that delivers
// the page's calls: the page's other calls are answered meanwhile.
TEST_F(AiProjectCommands, a_save_waits_for_the_project_lock_while_app_version_answers_at_once) {
  ASSERT_TRUE(register_ai_commands(registry, environment));
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("9.9"); }));
  const AiProject saved = project({scene("s1", 0, 5, "字幕")});
  // The project's compact JSON is spliced in as the value of "project", and the closing brace
  // completes the arguments.
  std::string args = R"({"project":)";
  write_ai_project_compact(saved, args);
  args += "}";

  const auto lock = project_save_lock(saved.id);
  // The optional allows the lock to be released at a chosen point by reset, before the scope ends.
  std::optional<decltype(lock->lock())> held;
  held.emplace(lock->lock());
  ASSERT_TRUE(*held);
  auto save = start("ai_save_project", args);
  auto version = start("app_version", "{}");
  ASSERT_EQ(version.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_EQ(version.get(), shell::Reply::success(R"("9.9")"));
  // A zero wait only polls, so a pending save costs the test no time.
  EXPECT_NE(save.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(document_of(saved.id)));

  held.reset();
  ASSERT_EQ(save.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_TRUE(save.get().ok);
  EXPECT_TRUE(std::filesystem::exists(document_of(saved.id)));
}

} // namespace
} // namespace kavro::ai
