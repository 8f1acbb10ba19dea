// Image and voice-over generation and the render read `project.json`, `ai-providers.json` and
// the key store on the blocking pool, never on a runtime thread: a slow disk holds the job
// alone, not a thread that the commands and the signaling connection need.
#include "ai/media/image_generation.hpp"
#include "ai/media/speech_generation.hpp"
#include "ai/render/render_command.hpp"
#include "ai/studio/project_store.hpp"
#include "core/async/task.hpp"
#include "tests/ai/studio/ai_service_fixture.hpp"
#include "tests/core/async/support.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
using async::testing::block_on;

class AiProjectReadsOffRuntime : public testing::AiServiceFixture {
protected:
  // One thread each: what is queued on the runtime runs in order, and blocking work waits in
  // the pool's queue while the pool's thread is taken.
  async::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
};

// The project is damaged on disk once the job has given its runtime thread back: a job that
// read it on that thread has gone on with the good one and answers something else.
TEST_F(AiProjectReadsOffRuntime, a_job_reads_its_project_only_once_it_has_left_the_runtime_thread) {
  const std::string scene_id = Uuid::new_v4().to_string();
  const AiProject stored = project({scene(scene_id, 0, 1)});
  // No connection is stored: a job that got past the project stops at its connection.
  const std::string provider_id = Uuid::new_v4().to_string();
  const std::string job_id = Uuid::new_v4().to_string();
  struct Case {
    const char* name;
    // The job's error text, "<ok>" when it succeeded.
    std::function<asio::awaitable<std::string>()> run;
  };
  const auto text_of = [](auto work) -> asio::awaitable<std::string> {
    auto done = co_await std::move(work);
    co_return done ? std::string("<ok>") : done.error().message;
  };
  const Case cases[] = {
      {"image",
       [&] {
         return text_of(generate_scene_image(job_id, stored.id, scene_id, provider_id, "a picture",
                                             environment));
       }},
      {"voice-over",
       [&] {
         return text_of(generate_scene_speech(job_id, stored.id, scene_id, provider_id,
                                              "some words", "alloy", environment));
       }},
      // The scene has no image: a render that got past the project stops there.
      {"render", [&] { return text_of(render_project(job_id, stored.id, environment, {})); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(save_project(stored, environment));
    async::Task<std::string> job;
    {
      async::testing::BlockingPoolHold hold(runtime);
      job = async::spawn(runtime, c.run());
      // Queued behind the job's first steps on the one runtime thread.
      block_on(runtime, []() -> asio::awaitable<void> { co_return; }());
      kavro::testing::write_file(document_of(stored.id), "{damaged");
    }
    const auto answered = block_on(runtime, job.join());
    ASSERT_TRUE(answered) << c.name;
    EXPECT_EQ(*answered, kProjectDamaged) << c.name;
  }
}

} // namespace
} // namespace kavro::ai
