// Downloads whose disk does not answer (a throttled disk, a USB stick, a network or FUSE folder)
// hold only themselves: with both download slots' writes held, the same runtime still answers
// a command and the signaling connection still answers the cloud's heartbeat.
#include "core/fs/write_in_place.hpp"
#include "download/download_commands.hpp"
#include "host/capture/host_runtime.hpp"
#include "host/signaling/signaling_connection.hpp"
#include "shell/commands/serial_lane.hpp"
#include "tests/download/net/download_net_fixture.hpp"
#include "tests/host/capture/host_context_fixture.hpp"
#include "tests/peers/cloud/fake_cloud.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/fake_app_handle.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace kavro::download {
namespace {

using namespace std::chrono_literals;
using kavro::testing::eventually;
using kavro::testing::read_file;
using testing::MediaOrigin;

// Given to both the fake cloud and the connection's inputs, so the two sides agree on it.
constexpr std::string_view kCredential = "host-secret-1";

// Every piece's write waits until the test releases the disk.
struct HeldDisk {
  // Counts the writes that have arrived and never goes down, so the value 2 means two pieces have
  // reached the disk since the test began. It keeps growing after the release.
  std::atomic<int> waiting{0};
  std::promise<void> release;
  // Shared, because several writers wait on the one release. It is initialised from `release`, so
  // it has to stay declared after it.
  std::shared_future<void> released = release.get_future().share();

  // The callable keeps a pointer to this disk, which must outlive every runner that writes through
  // it. The wait blocks the calling thread itself; once the disk is released it returns at once,
  // and later pieces go straight to the file.
  fs::PieceWrite write() {
    return [this](int fd, std::string_view piece) {
      ++waiting;
      released.wait();
      return fs::write_all(fd, piece);
    };
  }
};

class DownloadDiskWait : public testing::DownloadNetFixture {
protected:
  // A skip in the base set-up only returns from that function, so it is checked again here before
  // anything is built on the fixture.
  void SetUp() override {
    DownloadNetFixture::SetUp();
    if (IsSkipped())
      return;
    clip = make_origin_clip();
    // One link per job: a link that has a job already gets no second one.
    for (const char* name : {"first.mp4", "second.mp4", "third.mp4"})
      kavro::testing::write_file(root() / name, clip);
    // A copy is changed, so the fixture's own settings keep their ordinary write.
    auto held = std::make_shared<RunnerSettings>(*settings);
    held->stream.writing.write = disk.write();
    service.check_url = testing::stand_in_url_policy;
    service.runner = make_job_runner(service.media_context, held);
    ASSERT_TRUE(register_download_commands(registry, service));
  }
  // A promise can be set only once and a second `set_value` throws, hence the `released` flag that
  // the test sets too.
  void TearDown() override {
    // A failed case must not leave the writers held for the runtime's end.
    if (!released) {
      disk.release.set_value();
      released = true;
    }
  }

  std::future<shell::Reply> command(std::string name, std::string args) {
    return kavro::testing::start_command(registry, app, runtime, lane, std::move(name),
                                         std::move(args));
  }
  // With the title "first" the request asks for `/first.mp4` at the origin and is titled "first".
  // The title goes into the JSON unescaped, so it must be plain text.
  std::future<shell::Reply> start(const MediaOrigin& origin, std::string_view title) {
    return command("video_download_start",
                   R"({"url":")" + origin.base() + "/" + std::string(title) + R"(.mp4","title":")" +
                       std::string(title) + R"(","platform":"web","hls":false})");
  }
  // The folder is written by the JSON helper, quotes included, since a path may hold characters
  // that need escaping. A `maxConcurrency` of 2 lets two downloads run and makes a third one
  // queue.
  std::string settings_json() const {
    std::string folder;
    json::append_string(folder, save_folder().string());
    return R"({"settings":{"folder":)" + folder +
           R"(,"rememberUrl":true,"maxConcurrency":2,"noticeSeen":false}})";
  }
  // Only waits and leaves the value in the future, so the caller can still take it with `get()`,
  // once.
  static bool answers(std::future<shell::Reply>& reply) {
    return reply.wait_for(kavro::testing::kHang) == std::future_status::ready;
  }
  // Each job's state, and its error when it has one.
  std::vector<std::string> job_states() {
    return *store.with([](DownloadState& state) -> Result<std::vector<std::string>> {
      std::vector<std::string> states;
      for (const Job& job : state.snapshot->jobs)
        states.push_back(job.state + (job.error ? " " + *job.error : ""));
      return states;
    });
  }
  // Matches the start of the text, because a failed job's error follows its state after a space.
  bool a_job_failed() {
    const auto states = job_states();
    return std::any_of(states.begin(), states.end(), [](const std::string& state) {
      return state.starts_with(job_state::kFailed);
    });
  }

  std::string clip;
  HeldDisk disk;
  bool released = false;
  shell::CommandRegistry registry;
  kavro::testing::FakeAppHandle app;
  shell::SerialLane lane;
};

TEST_F(DownloadDiskWait, a_command_and_the_signaling_heartbeat_answer_while_both_downloads_wait) {
  peers::FakeCloud cloud({std::string(kCredential), std::nullopt});
  host::SignalingInputs inputs{.adb_path = temp / "adb",
                               .scrcpy_server_path = temp / "scrcpy-server",
                               .runtime = host::make_host_runtime(
                                   host::testing::test_host_context(
                                       {.endpoint_root = host::testing::endpoint_at(temp.path())}),
                                   temp / "adb", temp / "scrcpy-server"),
                               .relays = {},
                               .url = cloud.url(),
                               .credential = std::string(kCredential)};
  host::SignalingConnectionOptions options;
  options.origin = cloud.url();
  options.open_limit = kavro::testing::kGenerousLimit;
  options.handle_signal = [](std::string, host::SignalingContext&)
      -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
  // Runs on the same runtime as the downloads; on one of its own, the heartbeat would prove
  // nothing about them.
  auto signaling =
      async::spawn(runtime, host::run_signaling_connection(std::move(inputs), std::move(options)));
  ASSERT_EQ(cloud.wait_frames(0, 1).size(), 1u) << "the host announced its relays";

  const MediaOrigin origin(temp.path(), root(), json::Value::array());
  auto set = command("video_download_settings", settings_json());
  ASSERT_TRUE(answers(set));
  ASSERT_EQ(set.get(), shell::Reply::success("null"));
  auto first = start(origin, "first");
  auto second = start(origin, "second");
  ASSERT_TRUE(answers(first) && answers(second));
  ASSERT_TRUE(first.get().ok && second.get().ok);
  // Both slots' downloads now wait on their disk, as many as the runtime has threads.
  ASSERT_EQ(runtime.thread_count(), 2u);
  // A failed job ends the wait early, so the states are printed at once and not after the whole
  // time limit.
  ASSERT_TRUE(eventually([&] { return disk.waiting.load() == 2 || a_job_failed(); }) &&
              !a_job_failed())
      << ::testing::PrintToString(job_states());

  // Both slots are taken, so this job can only queue, yet its command must still be answered.
  auto third = start(origin, "third");
  EXPECT_TRUE(answers(third)) << "a command waited for the downloads' disk";
  cloud.ping(0);
  EXPECT_TRUE(cloud.wait_pongs(0, 1)) << "the heartbeat waited for the downloads' disk";
  // A third download that had started to write would have made this 3.
  EXPECT_EQ(disk.waiting.load(), 2) << "the downloads were still held";

  disk.release.set_value();
  released = true;
  // The third job gets its turn once a slot is free. A job that completed with an error text would
  // not compare equal here.
  ASSERT_TRUE(eventually([&] {
    return job_states() == std::vector<std::string>(3, std::string(job_state::kCompleted));
  })) << ::testing::PrintToString(job_states());
  for (const char* name : {"first.mp4", "second.mp4", "third.mp4"})
    EXPECT_EQ(read_file(save_folder() / name), clip) << name;
  cloud.close(0);
  EXPECT_EQ(async::testing::block_on(runtime, signaling.join()).value(), host::kConnectionClosed);
}

} // namespace
} // namespace kavro::download
