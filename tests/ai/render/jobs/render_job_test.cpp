/*
 * Runs render jobs against a fake ffmpeg to check admission, cancelling and refusals. A start
 * blocks until its render ends, so tests that need a running render start it on another thread,
 * wait until the fake reports its process numbers, and then act on the shared registry. The fake's
 * run counter shows how many FFmpeg runs a job really caused. Sleep and exit files are tied to a
 * run number, so they must be set before that run begins.
 */
#include "ai/render/detail/render_job.hpp"
#include "ai/render/ffmpeg_job.hpp"
#include "tests/ai/render/jobs/render_test_support.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace kavro::ai {
namespace {

using namespace render_testing;
using namespace std::chrono_literals;
using kavro::testing::read_file;
using kavro::testing::write_file;

constexpr const char* kRenderId = "0d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37";

// Reaped: not even a zombie is left.
bool render_process_gone(pid_t pid) {
  // Linux keeps the /proc entry of an ended process until its parent has waited for it.
  return !stdfs::exists("/proc/" + std::to_string(pid));
}

// Gives each test its own registry, project and fake tool. The project must be declared before the
// fake, whose folder lies inside the project's temporary root.
class AiRenderJob : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(project.assets / "still.png", "png");
    stdfs::create_directories(project.folder / "renders");
    // A recognisable earlier result, so a test can tell that a cancelled render did not replace
    // it.
    write_file(project.folder / "renders/final.mp4", "old final");
  }

  // A complete render of this request takes three counted runs: one for each clip and one for the
  // final pass.
  RenderRequest two_scenes() const {
    RenderRequest request = project.request();
    request.scenes = {image_scene(1, 1, project.assets / "still.png"),
                      image_scene(2, 1, project.assets / "still.png")};
    return request;
  }
  Result<stdfs::path> start(std::string_view id) {
    return start_render_job(registry, fake.program(), id, two_scenes(), fake.runtime());
  }
  // The future waits for its thread when destroyed, so a test has to end a sleeping render before
  // it returns. The id is taken by value because the thread may outlive the caller's string.
  std::future<Result<stdfs::path>> start_in_background(std::string id) {
    const auto runtime = fake.runtime();
    return std::async(std::launch::async, [this, id, runtime] {
      return start_render_job(registry, fake.program(), id, two_scenes(), runtime);
    });
  }

  RenderRegistry registry;
  ProjectFolder project;
  FakeFfmpeg fake{project.root / "tool"};
};

TEST_F(AiRenderJob, cancel_mid_clip_ends_the_render_and_leaves_no_process) {
  fake.set("sleep-1", "600");
  auto render = start_in_background(kRenderId);
  ASSERT_TRUE(async::testing::eventually([&] { return fake.started(1); }));
  // The fake writes the shell's number and then that of its sleeping child, and renames the file
  // into place, so a started run can be read completely.
  const auto pids = fake.pids(1);
  ASSERT_EQ(pids.size(), 2u);

  // Another id, and a second start, leave the running render alone.
  EXPECT_FALSE(cancel_render_job(registry, "1d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37"));
  // Ids are compared exactly, so one trailing space already names another render.
  EXPECT_FALSE(cancel_render_job(registry, std::string(kRenderId) + " "));
  EXPECT_EQ(start("2d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37").error().message, kRenderAlreadyRunning);
  EXPECT_TRUE(stdfs::exists("/proc/" + std::to_string(pids[0])));

  EXPECT_TRUE(cancel_render_job(registry, kRenderId));
  // The clip sleeps for ten minutes: only the end of the killed process wakes the runner sooner.
  ASSERT_EQ(render.wait_for(async::testing::kHang), std::future_status::ready);
  const auto result = render.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kRenderCancelled);
  EXPECT_TRUE(async::testing::eventually([&] { return render_process_gone(pids[0]); }));
  // The sleeper is a child of the killed shell; ending only the shell would leave it running.
  EXPECT_TRUE(async::testing::eventually([&] { return render_process_gone(pids[1]); }));
  EXPECT_EQ(fake.calls(), 1);
  // A cancelled render leaves its work folder behind.
  EXPECT_TRUE(stdfs::is_directory(render_work_folder(project.folder, kRenderId)));
  EXPECT_EQ(read_file(project.folder / "renders/final.mp4"), "old final");
  // Over: the id no longer cancels anything, and the next start is admitted.
  EXPECT_FALSE(cancel_render_job(registry, kRenderId));
  ASSERT_TRUE(start(kRenderId).has_value());
  // One cancelled run plus the three of the complete render. Only run 1 was told to sleep, so the
  // second render goes straight through.
  EXPECT_EQ(fake.calls(), 4);
}

TEST_F(AiRenderJob, a_cancel_between_two_runs_is_answered_true_and_starts_nothing_more) {
  auto admission = RenderAdmission::admit(registry, kRenderId);
  ASSERT_TRUE(admission.has_value());
  // The fake creates its last argument as a file, so the run needs a path it can write to.
  process::Command run{.program = fake.program(), .args = {(project.root / "out").string()}};
  ASSERT_TRUE(run_ffmpeg_job(registry, kRenderId, run).has_value());
  // No process runs now, but the render is still admitted.
  EXPECT_FALSE(cancel_render_job(registry, "other"));
  EXPECT_TRUE(cancel_render_job(registry, kRenderId));
  // The cancel is remembered by the admitted render: the next run fails before a process starts,
  // and the count stays at 1.
  const Status next = run_ffmpeg_job(registry, kRenderId, run);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message, kRenderCancelled);
  EXPECT_EQ(fake.calls(), 1);
}

TEST_F(AiRenderJob, a_run_outside_an_admitted_render_holds_the_slot_only_while_it_runs) {
  process::Command run{.program = fake.program(), .args = {(project.root / "out").string()}};
  ASSERT_TRUE(run_ffmpeg_job(registry, kRenderId, run).has_value());
  EXPECT_FALSE(cancel_render_job(registry, kRenderId));
  // A non-zero exit and a program that can't be started give different errors.
  fake.set("exit-2", "3");
  EXPECT_EQ(run_ffmpeg_job(registry, kRenderId, run).error().message, kFfmpegFailed);
  process::Command missing{.program = project.root / "no-such-ffmpeg"};
  EXPECT_EQ(run_ffmpeg_job(registry, kRenderId, missing).error().message, kFfmpegCannotStart);
}

TEST_F(AiRenderJob, two_starts_racing_admit_exactly_one) {
  fake.set("sleep-1", "600");
  auto first = start_in_background(kRenderId);
  auto second = start_in_background("3d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37");
  ASSERT_TRUE(async::testing::eventually([&] { return fake.started(1); }));
  // The one refused returns at once; the admitted one runs until cancelled.
  const auto one_refused = [&](std::future<Result<stdfs::path>>& render) {
    return render.wait_for(0s) == std::future_status::ready;
  };
  ASSERT_TRUE(
      async::testing::eventually([&] { return one_refused(first) || one_refused(second); }));
  // Both references are chosen before either result is taken, because get() leaves a future
  // without a state to wait on.
  auto& refused = one_refused(first) ? first : second;
  auto& admitted = one_refused(first) ? second : first;
  const std::string admitted_id =
      &admitted == &first ? kRenderId : "3d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37";
  EXPECT_EQ(refused.get().error().message, kRenderAlreadyRunning);
  EXPECT_TRUE(cancel_render_job(registry, admitted_id));
  EXPECT_EQ(admitted.get().error().message, kRenderCancelled);
}

TEST_F(AiRenderJob, refusals_before_the_render_leave_the_flag_clear) {
  const struct {
    const char* name;
    std::function<Result<stdfs::path>()> start;
    std::string message;
  } cases[] = {
      {"not a uuid", [&] { return start("not-a-uuid"); }, std::string(kInvalidRenderJobId)},
      {"no executable",
       [&] {
         return start_render_job(registry, std::nullopt, kRenderId, two_scenes(), fake.runtime());
       },
       std::string(shell::kNoPackagedFfmpeg)},
      {"manifest mismatch",
       [&] {
         return start_render_job(registry, fake.program(), kRenderId, two_scenes(),
                                 {.manifest_text = R"({"files":{"ffmpeg":"00"}})"});
       },
       std::string(kFfmpegLicenseRefused)},
      {"gpl build",
       [&] {
         fake.set("license", "GNU General Public License version 3\n");
         return start(kRenderId);
       },
       std::string(kFfmpegLicenseRefused)},
  };
  // The cases share one registry, so a refusal that kept the slot would show up as "already
  // running" in the next case. The licence case comes last because its file stays in place until
  // removed below.
  for (const auto& c : cases) {
    const auto result = c.start();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // The version and licence queries leave the fake before it counts, so zero means that no render
  // run began.
  EXPECT_EQ(fake.calls(), 0);
  stdfs::remove(project.root / "tool/state/license");
  // Every usual UUID form is a render id.
  for (const char* id :
       {"{0d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37}", "urn:uuid:0d3b7c9e-5a21-4f68-b0c4-8e2a6d1f9b37",
        "0D3B7C9E5A214F68B0C48E2A6D1F9B37"}) {
    const auto result = start(id);
    ASSERT_TRUE(result.has_value()) << id << ": " << result.error().message;
    EXPECT_EQ(*result, project.folder / "renders/final.mp4");
  }
}

} // namespace
} // namespace kavro::ai
