#include "core/async/runtime.hpp"
#include "core/fs/atomic_save.hpp"
#include "core/json/writer.hpp"
#include "download/download_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/path_policy.hpp"
#include "tests/download/download_fixture.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/unwritable_folder.hpp"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavro::download::testing {
namespace {

namespace stdfs = std::filesystem;

class DownloadCommands : public DownloadStateFixture {
protected:
  void SetUp() override {
    DownloadStateFixture::SetUp();
    service.check_url = stand_in_url_policy;
    // The run is counted and leaves the task table at once. It does not touch the job's state or
    // write a file, so what a test reads afterwards comes from the command itself.
    service.runner = [this](async::JobGuard task) -> boost::asio::awaitable<void> {
      runs.fetch_add(1);
      end_job_task(store, std::move(task));
      co_return;
    };
    ASSERT_TRUE(register_download_commands(registry, service));
  }

  // Blocks until the command has answered, so two calls in a row cannot overlap.
  shell::Reply invoke(std::string name, std::string args = "{}") {
    return kavro::testing::start_command(registry, app, runtime, lane, std::move(name),
                                         std::move(args))
        .get();
  }
  // The JSON writer adds the quotes and escapes around the folder, which is why the raw text has
  // none at that place.
  std::string settings_json() const {
    std::string folder;
    json::append_string(folder, save_folder().string());
    return R"({"settings":{"folder":)" + folder +
           R"(,"rememberUrl":true,"maxConcurrency":2,"noticeSeen":false}})";
  }

  // The service's own cache, so a test can plant a selection that a later start looks up by its
  // id.
  ResolveCache& cache = service.cache;
  // Atomic because the runner is a coroutine on the runtime, away from the test's thread.
  std::atomic<int> runs{0};
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  shell::SerialLane lane;
};

TEST_F(DownloadCommands, a_start_makes_a_job_that_the_snapshot_shows) {
  EXPECT_EQ(invoke("video_download_settings", settings_json()), shell::Reply::success("null"));
  const shell::Reply started =
      invoke("video_download_start",
             R"({"url":"https://m.example/v.mp4","title":"a/b","platform":"web","hls":false})");
  ASSERT_TRUE(started.ok) << started.json;
  const shell::Reply snapshot = invoke("video_download_snapshot");
  ASSERT_TRUE(snapshot.ok);
  const auto read = read_snapshot(snapshot.json);
  ASSERT_TRUE(read) << snapshot.json;
  ASSERT_EQ(read->jobs.size(), 1u);
  // The reply is the new job's id as a JSON string, hence the added quotes.
  EXPECT_EQ("\"" + read->jobs[0].id + "\"", started.json);
  // The slash in the title would name a subfolder, so it becomes an underscore. The request gives
  // no format; the extension comes from the link's ".mp4".
  EXPECT_EQ(read->jobs[0].title, "a_b");
  EXPECT_EQ(read->jobs[0].path, (save_folder() / "a_b.mp4").string());
  EXPECT_EQ(invoke("video_download_name_exists", R"({"title":"a/b","format":"mp4"})"),
            shell::Reply::success("false"));
}

TEST_F(DownloadCommands, a_start_checks_its_selection_and_links_first) {
  EXPECT_EQ(invoke("video_download_settings", settings_json()), shell::Reply::success("null"));
  {
    // The block gives the lock back before the commands run, as the start looks into the same
    // cache.
    auto held = cache.lock_for_parse();
    Selection selection = selection_of("https://m.example/v", "720P");
    selection.audioUrl = "https://m.example/a.m4a";
    (**held)["sel"] = selection;
  }
  // The id is known, but the request's link is not the one stored with the selection.
  EXPECT_EQ(invoke("video_download_start",
                   R"({"url":"https://m.example/x","title":"t","platform":"p","hls":false,)"
                   R"("selectionId":"sel"})"),
            shell::Reply::failure(kSelectionMismatch));
  // Ids are compared exactly: "SEL" does not find "sel" and is answered like a selection that is
  // gone.
  EXPECT_EQ(invoke("video_download_start",
                   R"({"url":"https://m.example/x","title":"t","platform":"p","hls":false,)"
                   R"("selectionId":"SEL"})"),
            shell::Reply::failure(kSelectionExpired));
  EXPECT_EQ(invoke("video_download_start",
                   R"({"url":"http://10.1.2.3/v.mp4","title":"t","platform":"p","hls":false})"),
            shell::Reply::failure(kStandInRefusedAddress));
  // What the selection holds beats what the request says: the job gets "a.m4a" and not
  // "other.m4a", and its quality is the selection's "720P". The path ends in ".mp4" although the
  // request asks for webm.
  const shell::Reply started =
      invoke("video_download_start",
             R"({"url":"https://m.example/v","title":"t","platform":"p","hls":false,)"
             R"("format":"webm","audioUrl":"https://m.example/other.m4a","selectionId":"sel"})");
  ASSERT_TRUE(started.ok) << started.json;
  const auto jobs = store.with([](download::DownloadState& state) -> Result<std::vector<Job>> {
    return state.snapshot->jobs;
  });
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).audioUrl, "https://m.example/a.m4a");
  EXPECT_EQ(jobs->at(0).quality, "720P");
  EXPECT_TRUE(jobs->at(0).path.ends_with(".mp4"));
}

// Two services of one process share nothing: a selection, a job and the state file stay with
// the service that made them.
TEST_F(DownloadCommands, a_second_service_sees_nothing_of_the_first) {
  // Declared before the second service, which keeps a pointer to it, so it is destroyed after that
  // service.
  shell::RuntimeRootSlot other_root;
  ASSERT_TRUE(other_root.set(temp / "other-root"));
  DownloadServiceSettings settings = service_settings();
  settings.file.root_slot = &other_root;
  settings.runner = [](async::JobGuard) -> boost::asio::awaitable<void> { co_return; };
  DownloadService other(std::move(settings));
  other.check_url = stand_in_url_policy;
  shell::CommandRegistry other_registry;
  ASSERT_TRUE(register_download_commands(other_registry, other));
  // App, runtime and lane are shared with the first service on purpose: only the registry and the
  // service differ, so a leak between the two could not be put down to separate surroundings.
  const auto invoke_other = [&](std::string name, std::string args) {
    return kavro::testing::start_command(other_registry, app, runtime, lane, std::move(name),
                                         std::move(args))
        .get();
  };

  // Both services get the same save folder, so the refusal below comes from the selection and not
  // from missing settings.
  EXPECT_EQ(invoke("video_download_settings", settings_json()), shell::Reply::success("null"));
  EXPECT_EQ(invoke_other("video_download_settings", settings_json()),
            shell::Reply::success("null"));
  {
    auto held = cache.lock_for_parse();
    (**held)["sel"] = selection_of("https://m.example/v", "720P");
  }
  const std::string start = R"({"url":"https://m.example/v","title":"t","platform":"p",)"
                            R"("hls":false,"selectionId":"sel"})";
  EXPECT_EQ(invoke_other("video_download_start", start), shell::Reply::failure(kSelectionExpired));
  ASSERT_TRUE(invoke("video_download_start", start).ok);
  const auto others = read_snapshot(invoke_other("video_download_snapshot", "{}").json);
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->jobs.empty());
  // The second service's file exists because its settings were saved. It must still list no job
  // after the first service has made one.
  const auto stored =
      read_snapshot(read_file(temp / "other-root" / "video-download" / "state.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->jobs.empty());
  const auto own = read_snapshot(invoke("video_download_snapshot").json);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->jobs.size(), 1u);
}

TEST_F(DownloadCommands, a_save_refused_on_disk_is_the_answer_and_a_later_save_writes_it) {
  // Sent before the folder is locked, so the settings change is the first command to meet the
  // unwritable folder.
  ASSERT_TRUE(invoke("video_download_snapshot").ok);
  kavro::testing::UnwritableFolder locked(state_folder());
  const shell::Reply refused = invoke("video_download_settings", settings_json());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"" + std::string(shell::kRuntimeDirNotCreated) + "\"");
  EXPECT_FALSE(stdfs::exists(state_file()));
  // There is no state file at this point, so the new folder in this answer can only come from
  // memory.
  const auto kept = read_snapshot(invoke("video_download_snapshot").json);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->settings.folder, save_folder().string()) << "memory keeps the change";

  locked.release();
  // Clearing carries no settings of its own. Its save writes the whole state, and so the folder
  // whose save was refused earlier reaches the disk with it.
  EXPECT_EQ(invoke("video_download_clear"), shell::Reply::success("null"));
  const auto stored = read_snapshot(read_file(state_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.folder, save_folder().string());
}

TEST_F(DownloadCommands, open_needs_a_finished_file_of_a_video_type) {
  Job done = job_in(save_folder(), "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f", "COMPLETED");
  // Puts the job straight into memory, with no start and no save, because only a finished job is
  // of interest here.
  ASSERT_TRUE(store.with([&](download::DownloadState& state) -> Status {
    state.snapshot->jobs.push_back(done);
    return {};
  }));
  const std::string args = R"({"id":")" + done.id + R"(","folder":true})";
  // The state says COMPLETED, yet the file is looked for again at the moment of opening.
  EXPECT_EQ(invoke("video_download_open", args), shell::Reply::failure(kLocalFileGone));
  write_file(done.path, "video");
  EXPECT_EQ(invoke("video_download_open", args), shell::Reply::success("null"));
  // With "folder" true the containing folder is opened instead of the file. One entry in the list
  // also shows that the refused call before it opened nothing.
  EXPECT_EQ(app.fake_desktop().opened_paths(), std::vector<stdfs::path>{save_folder()});
  // An id that is not in the list is answered like a job that has not finished.
  EXPECT_EQ(invoke("video_download_open", R"({"id":"x","folder":false})"),
            shell::Reply::failure(kFileNotFinished));
}

// The page changes the save folder and at once asks for the snapshot and starts a download, while
// the change still waits for a blocking thread: the snapshot shows the new folder and the job is
// made there, and the three answer in the order sent.
TEST_F(DownloadCommands, a_snapshot_and_a_start_sent_right_after_a_settings_change_see_it) {
  // A first folder different from the final one makes a stale read visible: the snapshot or the
  // job's path would then name "before".
  const stdfs::path before = temp / "before";
  stdfs::create_directories(before);
  std::string before_json;
  json::append_string(before_json, before.string());
  ASSERT_EQ(invoke("video_download_settings",
                   R"({"settings":{"folder":)" + before_json +
                       R"(,"rememberUrl":true,"maxConcurrency":2,"noticeSeen":false}})"),
            shell::Reply::success("null"));

  // Replies arrive on other threads, so the list is guarded. Its order is the order in which the
  // commands answered.
  std::mutex mutex;
  std::vector<std::pair<std::string, shell::Reply>> replies;
  const auto send = [&](std::string name, std::string args) {
    shell::Invocation call;
    call.command = name;
    call.payload = shell::Payload::json_text(std::move(args));
    // The name is copied because `send` returns before the reply comes; the mutex and the list
    // outlive the wait below.
    call.reply = [&, name](shell::Reply reply) {
      std::lock_guard lock(mutex);
      replies.emplace_back(name, std::move(reply));
    };
    EXPECT_TRUE(shell::Dispatcher(registry, app, runtime, lane).dispatch_command(call));
  };
  {
    // Every blocking thread is taken until the three are sent, so the change cannot have run.
    async::testing::BlockingPoolHold hold(runtime);
    send("video_download_settings", settings_json());
    send("video_download_snapshot", "{}");
    send("video_download_start",
         R"({"url":"https://m.example/v.mp4","title":"clip","platform":"web","hls":false})");
  }
  // The hold ended with the block above, so the settings change can now get its thread and the
  // other two can follow.
  ASSERT_TRUE(kavro::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return replies.size() == 3;
  }));
  ASSERT_EQ(replies[0].first, "video_download_settings");
  EXPECT_EQ(replies[0].second, shell::Reply::success("null"));
  ASSERT_EQ(replies[1].first, "video_download_snapshot");
  const auto snapshot = read_snapshot(replies[1].second.json);
  ASSERT_TRUE(snapshot) << replies[1].second.json;
  EXPECT_EQ(snapshot->settings.folder, save_folder().string());
  ASSERT_EQ(replies[2].first, "video_download_start");
  ASSERT_TRUE(replies[2].second.ok) << replies[2].second.json;
  const auto jobs = store.with([](download::DownloadState& state) -> Result<std::vector<Job>> {
    return state.snapshot->jobs;
  });
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).path, (save_folder() / "clip.mp4").string());
}

} // namespace
} // namespace kavro::download::testing
