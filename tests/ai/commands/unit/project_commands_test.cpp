#include "ai/commands/ai_commands.hpp"
#include "ai/render/render_command.hpp"
#include "ai/studio/project_locks.hpp"
#include "core/async/runtime.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kavro::ai {
namespace {

using namespace std::chrono_literals;

class AiProjectCommands : public testing::AiServiceFixture {
protected:
  std::future<shell::Reply> start(std::string name, std::string args) {
    return kavro::testing::start_command(registry, app, runtime, lane, std::move(name),
                                         std::move(args));
  }

  static std::string save_args(const AiProject& saved) {
    std::string args = R"({"project":)";
    write_ai_project_compact(saved, args);
    return args + "}";
  }

  kavro::testing::FakeAppHandle app;
  shell::CommandRegistry registry;
  // Holds the project's save lock, as a running render would, until `held` is reset.
  void hold_save_lock(const std::string& id) {
    save_lock = project_save_lock(environment, id);
    held.emplace(save_lock->lock());
    ASSERT_TRUE(*held);
  }

  async::Runtime runtime{{.threads = 2, .blocking_threads = 2}};
  shell::SerialLane lane;
  // Released first, so that nothing the lane runs still waits for it.
  std::shared_ptr<PoisonableMutex> save_lock;
  std::optional<decltype(std::declval<PoisonableMutex&>().lock())> held;
};

// The save waits for the project's lock on the serial lane, never on the thread that delivers
// the page's calls: the page's other calls are answered meanwhile.
TEST_F(AiProjectCommands, a_save_waits_for_the_project_lock_while_app_version_answers_at_once) {
  ASSERT_TRUE(register_ai_commands(registry, environment));
  ASSERT_TRUE(registry.add("app_version", [] { return Result<std::string>("9.9"); }));
  const AiProject saved = project({scene("s1", 0, 5, "字幕")});
  const std::string args = save_args(saved);
  ASSERT_NO_FATAL_FAILURE(hold_save_lock(saved.id));
  auto save = start("ai_save_project", args);
  auto version = start("app_version", "{}");
  ASSERT_EQ(version.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_EQ(version.get(), shell::Reply::success(R"("9.9")"));
  EXPECT_NE(save.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(document_of(saved.id)));

  held.reset();
  ASSERT_EQ(save.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_TRUE(save.get().ok);
  EXPECT_TRUE(std::filesystem::exists(document_of(saved.id)));
}

// The page saves a project and renders it at once: the render reads the project as saved, even
// while the save still waits for the project's lock. (Its scenes have no pictures yet, so the
// render of the saved project stops at that check; before the save there is no project at all.)
TEST_F(AiProjectCommands, a_render_sent_right_after_a_save_reads_the_saved_project) {
  ASSERT_TRUE(register_ai_commands(registry, environment));
  const AiProject saved = project({scene("s1", 0, 5, "字幕")});
  const std::string args = save_args(saved);
  ASSERT_NO_FATAL_FAILURE(hold_save_lock(saved.id));
  auto save = start("ai_save_project", args);
  auto render = start("ai_render_project", R"({"jobId":")" + Uuid::new_v4().to_string() +
                                               R"(","projectId":")" + saved.id + R"("})");
  held.reset();

  ASSERT_EQ(save.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_TRUE(save.get().ok);
  ASSERT_EQ(render.wait_for(kavro::testing::kHang), std::future_status::ready);
  EXPECT_EQ(render.get(), shell::Reply::failure(kScenesNotReady));
}

} // namespace
} // namespace kavro::ai
