/*
 * Runs the asynchronous image job on one thread against a provider scripted in process, and checks
 * its answer together with the state left in its record file. A test scripts `provider`, may set
 * `cancel_when`, and calls `run`, which drives one job to its end on a fresh `io_context`. The
 * record on disk is what links one run to the next: depending on its state and input, a later job
 * is refused, resumes the stored ticket, gets the stored result or submits a new task. The
 * provider's counters show which of these happened, so they and the project folder are reset
 * between table cases that must not affect each other.
 */
#include "ai/media/async_image_registry.hpp"
#include "ai/media/detail/async_image_task.hpp"
#include "ai/media/detail/image_task.hpp"
#include "ai/studio/service_environment.hpp"
#include "core/async/manual_time.hpp"
#include "core/async/notify.hpp"
#include "core/async/time.hpp"
#include "core/fs/file_reading.hpp"
#include "tests/ai/media/jobs/image_task_state.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/unwritable_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::ai {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kavro::ai::testing::record_state;
using kavro::testing::read_file;
using kavro::testing::TempFolder;
using kavro::testing::write_file;

// The default job id, the only one `run` cancels, and the one in the result file's name. It has to
// be a UUID, since a READY record with an id such as "job-7" is refused.
constexpr const char* kTaskJob = "4c2e9a71-8b3d-4f05-a6e2-91d7c3b5f0a8";

// A provider played in process: answers as scripted and records what it was asked, and what the
// record file said when the create call went out.
struct ScriptedProvider {
  // When set, the job fails before the create call is sent, so no record is written either.
  std::optional<std::string> prepare_failure;
  Result<VideoTicket> create = VideoTicket{.provider_job_id = "task-1",
                                           .status_url = "http://127.0.0.1:9/tasks/task-1",
                                           .result_url = "http://127.0.0.1:9/tasks/task-1/result",
                                           .cancel_url = std::nullopt};
  // Taken from the front, one for each poll: {pending, succeeded} ends the job on its second poll.
  std::deque<Result<AsyncTaskProgress>> polls;
  // Once the scripted polls are used up: pending for ever.
  Result<std::string> fetch = std::string("PNGBYTES");
  bool fetch_hangs = false;
  bool poll_hangs = false;
  // What the poll does first (a cancel from the command, a wait past the deadline).
  std::function<asio::awaitable<void>()> before_poll;
  // True means that the provider confirms the cancel. False, an error and no answer in time all
  // lead to the "unconfirmed" text.
  Result<bool> cancel = true;
  bool cancel_hangs = false;

  int builds = 0;
  int creates = 0;
  int poll_count = 0;
  int fetches = 0;
  int cancels = 0;
  std::optional<MediaKind> fetched_kind;
  std::string state_at_create;
  // Has to be set again each time `provider` is replaced by a new one, because the create call
  // reads this file to fill `state_at_create`.
  stdfs::path record;
};

// A provider call that never answers: nothing notifies it, so only an abort ends it.
asio::awaitable<void> hang_forever() {
  async::Notify never;
  co_await never.notified();
}

// The backend keeps a reference to `provider`, which must outlive the run. The counters need no
// lock, as `run` moves the whole job on the calling thread.
AsyncTaskBackend scripted_backend(ScriptedProvider& provider) {
  AsyncTaskBackend backend;
  backend.validate_config = [](const GenericVideoConfig& config) -> Status {
    if (config.submit_endpoint.empty())
      return fail("invalid mapping");
    return {};
  };
  backend.build = [&provider](const AsyncImageJob&,
                              const GenericVideoConfig&) -> Result<AsyncTaskOperations> {
    // Counted before anything is sent: a count of 0 shows that a job was refused, or answered from
    // disk, without even setting up its requests.
    ++provider.builds;
    AsyncTaskOperations operations;
    // These coroutines reach `provider` through their lambda object's capture, not through their
    // own frame, so the operations must stay alive while one of their calls is running.
    operations.prepare_create = [&provider]() -> asio::awaitable<Status> {
      if (provider.prepare_failure)
        co_return fail(*provider.prepare_failure);
      co_return Status{};
    };
    operations.send_create = [&provider]() -> asio::awaitable<Result<VideoTicket>> {
      ++provider.creates;
      // Read before the answer is given, so it shows what was on disk at the moment the provider
      // would have accepted the task.
      provider.state_at_create = record_state(provider.record);
      co_return provider.create;
    };
    operations.poll =
        [&provider](const VideoTicket&) -> asio::awaitable<Result<AsyncTaskProgress>> {
      ++provider.poll_count;
      // Comes before the hang and before the scripted answer, so a test can act while the poll is
      // still open.
      if (provider.before_poll)
        co_await provider.before_poll();
      if (provider.poll_hangs)
        co_await hang_forever();
      if (provider.polls.empty())
        co_return AsyncTaskProgress::pending;
      // Copied before the pop, which destroys the element at the front.
      auto next = provider.polls.front();
      provider.polls.pop_front();
      co_return next;
    };
    operations.fetch = [&provider](const VideoTicket&,
                                   MediaKind kind) -> asio::awaitable<Result<std::string>> {
      ++provider.fetches;
      // Noted before a possible hang, so that the kind and the count are visible even for a fetch
      // that is aborted.
      provider.fetched_kind = kind;
      if (provider.fetch_hangs)
        co_await hang_forever();
      co_return provider.fetch;
    };
    operations.cancel = [&provider](const VideoTicket&) -> asio::awaitable<Result<bool>> {
      // Counted on entry, so a cancel call that hangs and is given up still counts as one.
      ++provider.cancels;
      if (provider.cancel_hangs)
        co_await hang_forever();
      co_return provider.cancel;
    };
    return operations;
  };
  return backend;
}

GenericVideoConfig task_mapping() {
  GenericVideoConfig mapping;
  mapping.submit_endpoint = "/tasks";
  mapping.status_endpoint = "/tasks/{id}";
  mapping.id_pointer = "/id";
  mapping.status_pointer = "/status";
  mapping.result_pointer = "/url";
  mapping.auth = "bearer";
  // Milliseconds in these tests (one mapping second is 1 ms).
  mapping.poll_interval_seconds = 5;
  // With `fast_timing` this is 10 s, far more than a run should take, so the limit plays no part
  // unless a test lowers it.
  mapping.timeout_seconds = 10000;
  return mapping;
}

// Short waits for the tests: one mapping second is a millisecond.
AsyncImageTiming fast_timing() {
  // The 50 ms limit is what lets a job end when the provider's cancel call never answers. The
  // clock is passed as a pointer so that a test can put a manual one in its place, which must then
  // outlive the run.
  return AsyncImageTiming{.time = &async::steady_time(),
                          .default_poll_interval = 5ms,
                          .default_time_limit = 10s,
                          .provider_cancel_limit = 50ms,
                          .mapping_second = 1ms};
}

class AiAsyncImageTask : public ::testing::Test {
protected:
  AiAsyncImageTask() { provider.record = record(); }

  // A job that is valid in every field; tests change one thing in it. The connection and scene ids
  // must stay in step with `record()`, and the prompt, ratio and mapping with `same_input()`.
  AsyncImageJob job(std::string prompt = "一只猫", std::string job_id = kTaskJob) const {
    AsyncImageJob job;
    job.connection.id = "p1";
    job.connection.protocol = "generic-media";
    job.connection.image_model = "img-1";
    job.connection.capabilities = {"image"};
    job.connection.video_config = task_mapping();
    job.api_key = "secret";
    job.project_folder = folder / "proj";
    job.scene_id = "s1";
    job.job_id = std::move(job_id);
    job.prompt = std::move(prompt);
    job.aspect_ratio = "9:16";
    return job;
  }
  // The name is made of the scene id and the connection id, not the job id, so different jobs for
  // one scene and connection meet the same record.
  stdfs::path record() const { return folder / "proj/.jobs/s1-p1-image.json"; }

  // Each run has its own context, while `tables`, `provider` and the folder carry over. A second
  // call therefore acts as a later job in the same program.
  Result<std::string> run(AsyncImageJob job, AsyncImageTiming timing = fast_timing()) {
    asio::io_context context;
    std::optional<Result<std::string>> result;
    asio::co_spawn(context,
                   run_async_image_task(std::move(job), tables, scripted_backend(provider), timing),
                   [&](std::exception_ptr, Result<std::string> value) { result = value; });
    // The stop command is looked at after every step of the job, and while it waits.
    while (!result && !context.stopped()) {
      // Runs at most one handler, or gives up after 1 ms when none is ready. The stop condition is
      // thus looked at between any two steps and also while the job only waits.
      context.run_one_for(1ms);
      // May ask for the same cancel in several rounds while the condition holds; this only sets a
      // flag that is already set, or finds no job once it has ended.
      if (cancel_when && cancel_when())
        jobs.cancel(kTaskJob);
    }
    return *result;
  }

  // Leaves the record an earlier job would have left, with a ticket named "old" whatever the
  // state. The ASSERT inside returns from this helper only and does not end the calling test.
  void store_record(std::string_view state, std::string input,
                    std::optional<std::string> asset = std::nullopt,
                    std::string job_id = kTaskJob) const {
    ImageTask task{.job_id = std::move(job_id),
                   .input = std::move(input),
                   .state = std::string(state),
                   .ticket = VideoTicket{.provider_job_id = "old",
                                         .status_url = "http://127.0.0.1:9/tasks/old",
                                         .result_url = "http://127.0.0.1:9/tasks/old",
                                         .cancel_url = std::nullopt},
                   .config = task_mapping(),
                   .asset_path = std::move(asset)};
    ASSERT_TRUE(save_image_task(record(), task).has_value());
  }
  // Built by the same function the job uses, from the default job, so a record stored with this
  // text counts as the same request. Any other text stands for a different one.
  std::string same_input() const {
    const auto j = job();
    return async_image_input(j.connection, j.prompt, j.aspect_ratio);
  }
  // The result lies beside the record and is named after the job that fetched it, so it stays at
  // this path when a job with another id asks for it.
  std::string result_path_text() const {
    return (folder / "proj/.jobs" / (std::string(kTaskJob) + "-result.image")).string();
  }

  // Declared first, so it exists when the constructor calls `record()` and is removed only after
  // the other members are gone.
  TempFolder folder;
  ScriptedProvider provider;
  AiJobTables tables;
  // Refers into `tables` and so has to be declared after it.
  async::JobTable& jobs = tables.async_media;
  // The stop command: requested as soon as this says so.
  std::function<bool()> cancel_when;
};

TEST_F(AiAsyncImageTask, a_new_job_records_submitting_before_the_create_call_and_ends_ready) {
  // Two pending answers and then success make exactly three polls before the fetch.
  provider.polls = {AsyncTaskProgress::pending, AsyncTaskProgress::pending,
                    AsyncTaskProgress::succeeded};
  auto result = run(job());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, "PNGBYTES");
  EXPECT_EQ(provider.state_at_create, "SUBMITTING");
  EXPECT_EQ(provider.poll_count, 3);
  EXPECT_EQ(provider.fetched_kind, MediaKind::image);
  const auto stored = read_image_task(read_file(record()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, "READY");
  EXPECT_EQ(stored->input, same_input());
  EXPECT_EQ(stored->ticket->provider_job_id, "task-1");
  EXPECT_EQ(stored->asset_path, result_path_text());
  EXPECT_EQ(read_file(result_path_text()), "PNGBYTES");
  // Registration and lock went with the job: the id registers again.
  EXPECT_TRUE(register_async_image_job(jobs, kTaskJob).has_value());

  // Handed back with no request, also to another job id; then closed by the mark.
  const int builds = provider.builds;
  // The other job id makes no difference: prompt, ratio and connection are the same, so the READY
  // record answers and `builds` does not move.
  auto again = run(job("一只猫", "7d1f0c2b-6e4a-4b39-8c57-0a2e9f3d1b64"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "PNGBYTES");
  EXPECT_EQ(provider.builds, builds);
  // The callback gives the folder that holds the projects; together with "proj" it leads to the
  // same record the job wrote.
  EXPECT_TRUE(mark_image_task_consumed("proj", "s1", "p1", [&]() -> Result<stdfs::path> {
                return folder.path();
              }).has_value());
  EXPECT_EQ(record_state(record()), "CONSUMED");
}

TEST_F(AiAsyncImageTask, a_record_refused_on_disk_stops_the_job_before_anything_is_paid) {
  provider.polls = {AsyncTaskProgress::succeeded};
  {
    // The record's folder refuses writes until the end of this block, so the job fails while
    // saving its first state and never gets as far as the create call.
    const kavro::testing::UnwritableFolder locked(record().parent_path());
    const auto refused = run(job());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, locked.refusal());
    EXPECT_EQ(provider.creates, 0);
  }
  // The same job id runs again once the folder can be written. The refusal has left neither a
  // registration nor a record that would block it.
  const auto later = run(job());
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(*later, "PNGBYTES");
  EXPECT_EQ(provider.creates, 1);
  EXPECT_EQ(read_file(result_path_text()), "PNGBYTES");
  EXPECT_EQ(record_state(record()), "READY");
}

struct EarlierCase {
  std::string_view state;
  bool same_input;
  // The refusal, or empty when the job goes on.
  std::string_view refusal;
  // 0 for a refusal as well as for a resumed task; `refusal` tells the two apart.
  int creates;
};

TEST_F(AiAsyncImageTask, the_earlier_record_decides_between_refusal_resume_and_a_new_task) {
  // An unconfirmed submit and a cancelled task block the scene whatever the input, while an
  // unfinished one blocks only other input. FAILED and CONSUMED make room for a new task. States
  // are compared exactly, so "processing" in lower case does not count as PROCESSING and a new
  // task is created.
  const std::vector<EarlierCase> cases = {
      {"SUBMITTING", true, kEarlierSubmitUnconfirmed, 0},
      {"SUBMITTING", false, kEarlierSubmitUnconfirmed, 0},
      {"PROCESSING", true, "", 0},
      {"PROCESSING", false, kEarlierTaskUnfinished, 0},
      {"READY", false, kEarlierResultUnsaved, 0},
      {"CANCELLED", true, kEarlierTaskCancelled, 0},
      {"CANCELLED", false, kEarlierTaskCancelled, 0},
      {"FAILED", true, "", 1},
      {"CONSUMED", false, "", 1},
      {"processing", true, "", 1},
  };
  for (const auto& c : cases) {
    provider = ScriptedProvider{};
    provider.record = record();
    // One success is enough for both ways on: a resumed task and a new one each end on their first
    // poll.
    provider.polls = {AsyncTaskProgress::succeeded};
    store_record(c.state, c.same_input ? same_input() : "[\"other\"]");
    const std::string before = read_file(record());
    auto result = run(job());
    EXPECT_EQ(provider.creates, c.creates) << c.state;
    if (!c.refusal.empty()) {
      ASSERT_FALSE(result.has_value()) << c.state;
      EXPECT_EQ(result.error().message, c.refusal) << c.state;
      // A refusal must not rewrite the record, since it still describes the earlier task.
      EXPECT_EQ(read_file(record()), before) << c.state;
      EXPECT_EQ(provider.builds, 0) << c.state;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.state << ": " << result.error().message;
    EXPECT_EQ(record_state(record()), "READY") << c.state;
  }
}

TEST_F(AiAsyncImageTask, a_ready_record_is_handed_back_only_from_its_own_result_file) {
  // `expected` holds the file's content for the good case and the error text for the others; the
  // loop compares whichever the run gives.
  const struct {
    const char* name;
    std::string job_id;
    std::optional<std::string> asset;
    bool file;
    std::string expected;
  } cases[] = {
      {"own file", kTaskJob, result_path_text(), true, "stored"},
      {"file gone", kTaskJob, result_path_text(), false, std::string(kImageTaskResultUnreadable)},
      {"no asset path", kTaskJob, std::nullopt, true, std::string(kImageTaskResultPathInvalid)},
      {"moved project", kTaskJob,
       "/elsewhere/proj/.jobs/" + std::string(kTaskJob) + "-result.image", true,
       std::string(kImageTaskResultPathInvalid)},
      {"job id no uuid", "job-7", result_path_text(), true, std::string(kImageTaskIdentityInvalid)},
  };
  for (const auto& c : cases) {
    store_record("READY", same_input(), c.asset, c.job_id);
    // Clears the file of the case before, so that it exists only where `file` says so.
    stdfs::remove(result_path_text());
    if (c.file)
      write_file(result_path_text(), "stored");
    auto result = run(job());
    EXPECT_EQ(result ? *result : result.error().message, c.expected) << c.name;
    // Even when the stored result cannot be used, the job does not fall back to a new request; it
    // reports the error and the record stays READY.
    EXPECT_EQ(provider.builds, 0) << c.name;
    EXPECT_EQ(record_state(record()), "READY") << c.name;
  }
}

TEST_F(AiAsyncImageTask, create_failures_leave_failed_only_for_a_general_http_status) {
  // What counts is whether the provider may have taken the task. HTTP 500 is recorded as FAILED
  // and the next job may submit. After the refused key and the dropped connection the record stays
  // SUBMITTING, which blocks the next job. A ratio refused before sending leaves no record, shown
  // as "(none)".
  const struct {
    const char* name;
    std::optional<std::string> prepare_failure;
    std::string create_failure;
    std::string record_after;
    int next_creates;
  } cases[] = {
      {"status 500", std::nullopt, "UPSTREAM_ERROR：视频服务返回 HTTP 500", "FAILED", 1},
      {"status 401", std::nullopt, "视频 API Key 无效或无权限", "SUBMITTING", 0},
      {"dropped connection", std::nullopt, "NETWORK_ERROR：视频服务连接失败", "SUBMITTING", 0},
      {"ratio refused before sending", "不支持的视频比例", "", "(none)", 1},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(folder / "proj");
    provider = ScriptedProvider{};
    provider.record = record();
    provider.prepare_failure = c.prepare_failure;
    if (!c.create_failure.empty())
      provider.create = fail(c.create_failure);
    auto result = run(job());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.prepare_failure.value_or(c.create_failure)) << c.name;
    EXPECT_EQ(record_state(record()), c.record_after) << c.name;

    // The next job for the scene, whatever its prompt.
    provider.prepare_failure.reset();
    provider.create = VideoTicket{.provider_job_id = "task-2",
                                  .status_url = "http://127.0.0.1:9/t/2",
                                  .result_url = "http://127.0.0.1:9/t/2",
                                  .cancel_url = std::nullopt};
    // Set back so that only the next job's create call is counted, not the failed one.
    provider.creates = 0;
    provider.polls = {AsyncTaskProgress::succeeded};
    auto next = run(job("另一只猫"));
    EXPECT_EQ(provider.creates, c.next_creates) << c.name;
    if (c.next_creates == 0)
      EXPECT_EQ(next.error().message, kEarlierSubmitUnconfirmed) << c.name;
    else
      EXPECT_TRUE(next.has_value()) << c.name;
  }
}

TEST_F(AiAsyncImageTask, a_failed_task_is_recorded_failed_and_a_timed_out_one_resumes) {
  // The failed task does not block the next run, which is why the count of creates reaches 2
  // further down.
  provider.polls = {AsyncTaskProgress::pending, AsyncTaskProgress::failed};
  auto failed = run(job());
  EXPECT_EQ(failed.error().message, kImageTaskFailed);
  EXPECT_EQ(record_state(record()), "FAILED");

  // Pending past the mapping's limit: the record stays PROCESSING.
  AsyncImageJob short_limit = job();
  // 30 mapping seconds are 30 ms here. With a poll every 5 ms and every answer pending, the job
  // runs into this limit.
  short_limit.connection.video_config->timeout_seconds = 30;
  provider.polls.clear();
  auto timed_out = run(short_limit);
  EXPECT_EQ(timed_out.error().message, kImageStillGenerating);
  EXPECT_EQ(record_state(record()), "PROCESSING");
  EXPECT_EQ(provider.creates, 2);

  // Only the poll interval changed: another input, refused.
  AsyncImageJob other_interval = short_limit;
  // The interval is part of the input text, so 6 instead of 5 makes it another request although
  // the prompt is the same.
  other_interval.connection.video_config->poll_interval_seconds = 6;
  EXPECT_EQ(run(other_interval).error().message, kEarlierTaskUnfinished);

  // The same input resumes the stored ticket with a deadline of its own.
  provider.polls = {AsyncTaskProgress::succeeded};
  auto resumed = run(short_limit);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  // Still 2: the resumed job polls the stored ticket and creates nothing.
  EXPECT_EQ(provider.creates, 2);
  EXPECT_EQ(record_state(record()), "READY");
}

TEST_F(AiAsyncImageTask, a_stop_cancels_at_the_provider_and_blocks_the_scene) {
  // `text` is the confirmed wording only when the provider answers true in time. In the hanging
  // case the scripted answer is true as well, but it never arrives within the 50 ms limit.
  const struct {
    const char* name;
    Result<bool> answer;
    bool hangs;
    bool during_fetch;
    std::string_view text;
  } cases[] = {
      {"confirmed", true, false, false, kAsyncCancelRequested},
      {"not confirmed", false, false, false, kAsyncCancelUnconfirmed},
      {"cancel call failed", fail("HTTP 500"), false, false, kAsyncCancelUnconfirmed},
      {"cancel call hangs", true, true, false, kAsyncCancelUnconfirmed},
      {"during the fetch", false, false, true, kAsyncCancelUnconfirmed},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(folder / "proj");
    provider = ScriptedProvider{};
    provider.record = record();
    provider.cancel = c.answer;
    provider.cancel_hangs = c.hangs;
    provider.fetch_hangs = c.during_fetch;
    if (c.during_fetch)
      provider.polls = {AsyncTaskProgress::succeeded};
    // Without scripted polls the task stays pending, so the second poll is certain to come and
    // trigger the stop. In the fetch case the stop waits until the hanging fetch has begun.
    cancel_when = [&, during_fetch = c.during_fetch] {
      return during_fetch ? provider.fetches > 0 : provider.poll_count >= 2;
    };
    auto result = run(job());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.text) << c.name;
    EXPECT_EQ(provider.cancels, 1) << c.name;
    // The record is closed as CANCELLED even when the provider did not confirm, so the scene is
    // blocked in all five cases.
    EXPECT_EQ(record_state(record()), "CANCELLED") << c.name;
    // The counters are not reset before the next run and would still meet the condition, so the
    // stop has to be taken away first.
    cancel_when = nullptr;
    EXPECT_EQ(run(job()).error().message, kEarlierTaskCancelled) << c.name;
  }
}

// Time stands still: the pause after the first poll never ends by itself, so only the stop can
// have woken the job, which then asked the provider to cancel before it answered.
TEST_F(AiAsyncImageTask, a_stop_ends_the_pause_between_polls_at_once) {
  async::ManualTime frozen(async::ManualTime::Sleeps::wait);
  AsyncImageTiming timing = fast_timing();
  timing.time = &frozen;
  // Asked for: the deadline beside the first poll, then the pause after it.
  cancel_when = [&] { return frozen.deadlines().size() == 2; };
  auto result = run(job(), timing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kAsyncCancelRequested);
  EXPECT_EQ(provider.poll_count, 1);
  EXPECT_EQ(provider.cancels, 1);
  EXPECT_EQ(record_state(record()), "CANCELLED");
}

TEST_F(AiAsyncImageTask, the_deadline_wins_over_a_stop_and_sends_no_cancel) {
  // The limit comes to 20 ms and the pause between polls to 10 s. A stop 40 ms after the first
  // poll therefore falls behind the deadline but well before a second poll.
  AsyncImageJob short_limit = job();
  short_limit.connection.video_config->timeout_seconds = 20;
  short_limit.connection.video_config->poll_interval_seconds = 10000;
  // The stop comes while the job waits for its next poll, after the deadline has passed.
  std::optional<async::Clock::time_point> first_poll;
  provider.before_poll = [&]() -> asio::awaitable<void> {
    first_poll = async::Clock::now();
    co_return;
  };
  cancel_when = [&] { return first_poll && async::Clock::now() > *first_poll + 40ms; };
  auto result = run(short_limit);
  EXPECT_EQ(result.error().message, kImageStillGenerating);
  EXPECT_EQ(provider.poll_count, 1);
  // No cancel is sent and the record stays PROCESSING, so a later job with the same input can
  // still collect the result.
  EXPECT_EQ(provider.cancels, 0);
  EXPECT_EQ(record_state(record()), "PROCESSING");
}

TEST_F(AiAsyncImageTask, the_media_kind_comes_from_the_job_not_the_capabilities) {
  // The capabilities are chosen to mislead: the image job's connection also offers speech, and the
  // audio job's connection offers only images.
  for (const auto& [kind, capabilities] :
       std::vector<std::pair<MediaKind, std::vector<std::string>>>{
           {MediaKind::image, {"image", "tts"}}, {MediaKind::audio, {"image"}}}) {
    // Removes the READY record of the first round, which could otherwise decide the second one
    // before any fetch.
    stdfs::remove_all(folder / "proj");
    provider.polls = {AsyncTaskProgress::succeeded};
    AsyncImageJob j = job();
    j.kind = kind;
    j.connection.capabilities = capabilities;
    ASSERT_TRUE(run(j).has_value());
    EXPECT_EQ(provider.fetched_kind, kind);
  }
}

TEST_F(AiAsyncImageTask, unusable_inputs_and_records_refuse_before_any_request) {
  // `change` edits the job and `prepare` sets up the disk; a case uses one of them and leaves the
  // other empty.
  const struct {
    const char* name;
    std::function<void(AsyncImageJob&)> change;
    std::function<void()> prepare;
    std::string_view text;
  } cases[] = {
      {"no mapping", [](AsyncImageJob& j) { j.connection.video_config.reset(); }, [] {},
       kAsyncMappingMissing},
      {"mapping refused", [](AsyncImageJob& j) { j.connection.video_config->submit_endpoint = ""; },
       [] {}, "invalid mapping"},
      {"no image model", [](AsyncImageJob& j) { j.connection.image_model.reset(); }, [] {},
       kImageModelMissing},
      {"scene id with a slash", [](AsyncImageJob& j) { j.scene_id = "../s1"; }, [] {},
       kImageTaskInputInvalid},
      {"truncated record", [](AsyncImageJob&) {},
       [&] {
         stdfs::create_directories(record().parent_path());
         // The JSON stops after the "input" key, as a half-written file would, and is reported as
         // corrupt. A folder in the record's place cannot be read at all and has a text of its
         // own.
         write_file(record(), R"({"jobId":"j","input":)");
       },
       kImageTaskCorrupt},
      {"record that is a folder", [](AsyncImageJob&) {},
       [&] { stdfs::create_directories(record()); }, kImageTaskUnreadable},
  };
  for (const auto& c : cases) {
    // The folder is emptied before `prepare` runs, so that each case starts without a record and
    // `prepare` can then put its own in place.
    stdfs::remove_all(folder / "proj");
    c.prepare();
    AsyncImageJob j = job();
    c.change(j);
    auto result = run(j);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.text) << c.name;
    EXPECT_EQ(provider.creates, 0) << c.name;
  }
}

} // namespace
} // namespace kavro::ai
